#pragma once

#include "core/device_hub.h"
#include "models/device_enums.h"

#include <QFrame>
#include <QSet>
#include <QString>

#include <optional>

class QLabel;
class QPushButton;

// Where a nurse handles one alarm, docked in the ward's alarm pane: room,
// baby, alarm, reading, since and state, and the three choices 忽略, 加入待办
// and 关闭 (关闭 only pauses the sound, as closing the old box did). It is no
// window of its own: the list above it and the grid stay in view and take
// new alarms while it is open, and a press on another alarm switches it.
//
// It acts only on the episode it was opened for: when that one has ended,
// was replaced by a newer one, or its device went, it says so and its
// choices do nothing. A new episode of another type of the same category
// (which a choice would pause too) is named first and needs a second press.
// Escape (the pane's shortcut) or ✕ closes it without acting.
class AlarmHandlingPanel final : public QFrame
{
    Q_OBJECT

public:
    explicit AlarmHandlingPanel(DeviceHub &hub, QWidget *parent = nullptr);
    ~AlarmHandlingPanel() override = default;
    Q_DISABLE_COPY_MOVE(AlarmHandlingPanel)

    // Opens for one shown episode of the device. False (and stays as it was)
    // when the device shows no such alarm.
    bool open_alarm(const QString &key, AlarmType type);
    // The category's most urgent shown alarm of the device.
    bool open_category(const QString &key, AlarmCategory category);
    // Closes without acting.
    void close_panel();
    bool is_open() const { return m_target.has_value(); }

    QString key() const { return m_target ? m_target->key : QString(); }
    std::optional<AlarmCategory> category() const;
    std::optional<AlarmType> alarm_type() const;
    QString event_id() const { return m_target ? m_target->event_id : QString(); }
    double since_steady() const { return m_target ? m_target->since_steady : 0.0; }
    // The notice under the details: why the choices are off, or what a choice does.
    QString notice_text() const;

    // Runs the choice on the episode it was opened for. False when it did
    // not act (no longer there, or a new episode of its category to see first).
    bool choose(DeviceHub::AlarmChoice choice);
    // State and countdown of the episode; the notice when it has gone.
    // leaving: a device whose record is about to go.
    void refresh(const QString &leaving = QString());
    void set_dark(bool dark);

    static constexpr int BUTTON_HEIGHT = 64;

signals:
    // A choice reached the ward; summary says what it did, for the pane.
    void alarm_handled(const QString &key, AlarmCategory category, DeviceHub::AlarmChoice choice,
                       const QString &event_id, const QString &summary);
    void closed();

private:
    struct Target
    {
        QString key;
        AlarmType type = AlarmType::HIGH_TEMP;
        double since_steady = 0.0;
        QString event_id;
        QString message;
        QString metric_text;
        QSet<QString> seen; // the category's episodes named in the panel
    };
    enum class Presence { HERE, ENDED, REPLACED, DEVICE_GONE };
    Presence _presence(const QString &leaving = QString()) const;
    QStringList _unseen_in_category() const; // messages of new episodes of the category
    void _show_details();
    void _set_choices_enabled(bool enabled);
    void _apply_style();
    static QString _episode_id(AlarmType type, double since_steady);

    DeviceHub &m_hub;
    std::optional<Target> m_target;
    bool m_dark = false;
    QString m_warning; // a notice that outlives a refresh (new episodes to see)
    QLabel *m_title = nullptr;
    QFrame *m_head = nullptr;
    QLabel *m_room = nullptr;
    QLabel *m_baby = nullptr;
    QLabel *m_alarm = nullptr;
    QLabel *m_value = nullptr;
    QLabel *m_since = nullptr;
    QLabel *m_state = nullptr;
    QLabel *m_notice = nullptr;
    QPushButton *m_ignore = nullptr;
    QPushButton *m_todo = nullptr;
    QPushButton *m_close_choice = nullptr;
    QPushButton *m_dismiss = nullptr;
};
