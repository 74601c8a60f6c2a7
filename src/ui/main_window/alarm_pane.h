#pragma once

#include "core/device_hub.h"

#include <QFrame>
#include <QString>

class AlarmHandlingPanel;
class AlarmPaneModel;
class QLabel;
class QListView;
class QShortcut;
class QTimer;
class ThemeManager;

// The ward's alarm list, a central station's alarm pane beside the grid:
// every current, latched and paused alarm of every baby, most urgent first
// and then the oldest, each row in its priority's colour with room, baby,
// alarm, since and state. A press on a row opens the handling panel docked
// below the list (never a box over the grid); the list stays in view above
// it and takes new alarms at once.
//
// It follows the ward: at once on every raise, end and handling (the hub's
// alarms_handled), and once a second for the countdowns.
class AlarmPane final : public QFrame
{
    Q_OBJECT

public:
    static constexpr int MIN_TEXT_PX = 20; // read from across the room
    static constexpr int MIN_ROW_PX = 44;  // a finger's press
    static constexpr int PREFERRED_WIDTH = 360;
    static constexpr int MIN_WIDTH = 280;
    static constexpr int TICK_MS = 1000;

    // theme: may be null (light); its theme_changed restyles the pane.
    AlarmPane(DeviceHub &hub, ThemeManager *theme, QWidget *parent = nullptr);
    ~AlarmPane() override;
    Q_DISABLE_COPY_MOVE(AlarmPane)

    AlarmPaneModel *model() const { return m_model; }
    QListView *list() const { return m_list; }
    AlarmHandlingPanel *panel() const { return m_panel; }

    // Opens the handling panel for the category's most urgent alarm of the
    // device (a card press, the hidden-alarm notice). False when it shows none.
    bool open_alarm(const QString &key, AlarmCategory category);
    // Reads the ward again (also done by the hub's signals and the tick).
    void refresh(const QString &leaving = QString());
    void set_dark(bool dark);
    bool is_dark() const { return m_dark; }
    QString last_action_text() const;

    // The fonts the rows are drawn with.
    enum class RowText { ROOM, BABY, ALARM, SINCE, STATE };
    static QFont row_font(RowText text);
    // Two lines of those fonts: well above MIN_ROW_PX.
    static int row_height();
    static int line_height(const QFont &font);

    QSize sizeHint() const override;

signals:
    // A nurse's choice in the panel reached the ward.
    void alarm_handled(const QString &key, AlarmCategory category, DeviceHub::AlarmChoice choice);

private:
    void _on_row_clicked(const QModelIndex &index);
    void _update_title();
    void _apply_style();
    void _sync_open();
    void _refresh_device(const QString &key);

    DeviceHub &m_hub;
    AlarmPaneModel *m_model = nullptr;
    QLabel *m_title = nullptr;
    QListView *m_list = nullptr;
    AlarmHandlingPanel *m_panel = nullptr;
    QLabel *m_last_action = nullptr;
    QTimer *m_tick = nullptr;
    QShortcut *m_escape = nullptr;
    bool m_dark = false;
};
