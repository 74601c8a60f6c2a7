#pragma once

#include "models/alarm_priority.h"
#include "models/device_enums.h"

#include <QColor>
#include <QFrame>
#include <QMargins>
#include <QSize>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

class DeviceData;
class ElidingLabel;
class QEnterEvent;
class QEvent;
class QFont;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QResizeEvent;
class QTimer;
class QVBoxLayout;
class QWidget;
class Settings;

// Sizes of every part of a card of one height (heights below 140 count as 140).
struct DeviceCardSizes
{
    int height = 140;
    QMargins margins;
    int row_spacing = 0;
    int tile_spacing = 0;
    QMargins tile_padding;
    int notification_height = 0; // N
    int metric_height = 0;       // M
    int header_pt = 0;
    int notification_pt = 0;
    int metric_value_pt = 0;
    int bottom_pt = 0;
    int top_icon = 0;
    int metric_icon_width = 0;
    int metric_icon_height = 0;
    int todo_pt = 0; // the to-do button: never larger than the alarm message
    // Gaps that close up on a card at its floor width.
    int metric_spacing = 6;
    int alarm_spacing = 6;
    int alarm_right = 6;
    int todo_padding = 10;

    static DeviceCardSizes for_height(int card_height);
    // The sizes of that height for a card of that width: where the width
    // cannot hold the widest texts at those sizes the fonts give way, down to
    // the readability floor and never below it. The alarm message is never
    // smaller than any other small text of the card.
    static DeviceCardSizes for_size(QSize card_size);
};

// The smallest card that still shows whole what a nurse reads first: the room
// number, each value with its unit, every alarm message and at least the
// first characters of the name. Measured with the card's fonts at the floor
// sizes, not chosen by eye; the grid never makes a card smaller.
struct DeviceCardFloor
{
    static constexpr int HEADER_PT = 14;
    static constexpr int VALUE_PT = 10;
    static constexpr int ALARM_PT = 10;
    static constexpr int TILE_PAD = 2;      // horizontal padding of a tile at the floor
    static constexpr int METRIC_SPACING = 4;
    static constexpr int ALARM_SPACING = 4;
    static constexpr int ALARM_RIGHT = 2;
    static constexpr int TODO_PADDING = 5;
    static constexpr int NAME_MIN_CHARS = 3; // Chinese characters always shown before "…"

    // Widest real texts of each part.
    static const QStringList &room_texts();
    static const QStringList &value_texts();
    static const QStringList &numeral_texts();
    static const QStringList &alarm_texts();

    // Width a row needs at these sizes.
    static int header_width(int header_pt, const DeviceCardSizes &s);
    static int metric_row_width(int value_pt, const DeviceCardSizes &s);
    static int alarm_row_width(int alarm_pt, const DeviceCardSizes &s);
    static int bottom_row_width(const DeviceCardSizes &s);
    // The gaps of a card at its floor width.
    static void close_gaps(DeviceCardSizes &s);
    // Heights the alarm row and a tile need.
    static int alarm_row_height(int alarm_pt);
    static int tile_height(int value_pt, int icon_height, int spacing, const QMargins &pad);
    static int header_height(int header_pt);
    static int bottom_height(int bottom_pt);

    // The floor size, measured once per process.
    static QSize size();
};

// The grid tile of one device. Everything shown is read from the device's
// record; clicks become signals for the main window. Outside itself the card
// silences one alarm category on a press of its alarm line and, once a second
// while a breathing pause is timed, lets the record re-run the pause rule.
// Blink and seconds come from the shared CardTicker, so all alarming cards
// blink in phase.
class DeviceCard final : public QFrame
{
    Q_OBJECT

public:
    // settings: where the theme name is read at every refresh; null counts
    // as the light theme. The record outlives the card.
    explicit DeviceCard(DeviceData &device_data, QWidget *parent = nullptr, const Settings *settings = nullptr);
    ~DeviceCard() override;
    Q_DISABLE_COPY_MOVE(DeviceCard)

    // Fixed colours.
    static constexpr const char *ACTIVE_COLOR = "#10C8BF";
    static constexpr const char *INACTIVE_COLOR = "#AEAEAE";
    static constexpr const char *ALARM_COLOR = "#FF3B3E";  // high priority
    static constexpr const char *MEDIUM_COLOR = "#F2A900"; // medium priority: yellow
    static constexpr const char *LOW_COLOR = "#00A9C7";    // low priority: cyan
    static QColor priority_color(AlarmPriority priority);
    static constexpr const char *NEUTRAL_VALUE_LIGHT = "#7D9896";
    static constexpr const char *BABY_NAME_ONLINE = "#54D5CE";
    // Lighter than the dark page behind the grid, so cards stand apart.
    static constexpr const char *DARK_CARD_BACKGROUND = "#23272A";
    static constexpr qreal CORNER_RADIUS = 10.0;
    static constexpr qreal TILE_RADIUS = 8.0;

    DeviceData &device_data;
    // Readings older than this are shown greyed with their time.
    static constexpr double STALE_AFTER_S = 30.0;

    bool is_alarm_active = false;
    int _pending_count = 0; // open to-dos; written by the main window
    bool blink_state = false;
    // Following the shared flash of its alarm's priority.
    bool is_blinking() const { return is_alarm_active && m_flashing; }
    std::optional<AlarmPriority> alarm_priority() const { return m_alarm_priority; }
    // The last reading is older than STALE_AFTER_S.
    bool is_stale() const;
    // "呼吸暂停 已静音 1:45" while a category is silenced (the one a nurse
    // handled first), else empty.
    QString silence_text() const;
    // A nurse handled this category's alarm and its condition still holds:
    // the values stay in the alarm colour, and once the silence is over the
    // alarm look is back before the record raises again.
    bool is_handled_ongoing(int category_index) const;

    static QString _truncate_baby_name(const QString &name);
    // Whether the record shows an alarm nobody has handled yet (what the
    // hidden-alarm notice points out).
    static bool alarm_shown(const DeviceData &record);
    // What a left press on the alarm line does, for a card the nurse cannot press.
    void press_alarm_line() { _on_notification_pressed(); }
    // "light" or "dark": the settings value, anything else counts as light.
    QString current_theme() const;
    // Card role (SUCCESS, WARNING, ERROR, TEXT_NORMAL, TEXT_SECONDARY) in a theme.
    static QString theme_color(const QString &role, const QString &theme);
    const DeviceCardSizes &sizes() const { return m_sizes; }

    static void load_oswald_font();
    static QFont get_oswald_font(int point_size);
    static QString get_oswald_font_family();

public slots:
    void update_display();
    void update_alarm_display();
    void apply_scaled_typography(int card_height);
    void reload_theme_icons();
    void update_theme_colors();
    void on_alarm_triggered(const QString &mac_address, const QString &alarm_type, const QString &message);
    void update_breathing_pause_display();
    void toggle_alarm_blink();
    // The shared ticker's steps.
    void on_blink(AlarmPriority priority, bool strong);
    void on_second();

signals:
    void card_clicked(const QString &mac_address);
    void alarm_action_requested(const QString &mac_address, const QString &category);
    void todo_clicked(const QString &mac_address);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    // The card and its tiles paint their own surfaces: a blink, a hover or a
    // theme switch is a repaint, not a style-sheet repolish of the card.
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    static constexpr int METRIC_ROW_SPACING = 6;
    static constexpr int MIN_VALUE_PT = DeviceCardFloor::VALUE_PT;

    struct MetricTile
    {
        QFrame *frame = nullptr;
        QVBoxLayout *layout = nullptr;
        QLabel *icon = nullptr;
        QLabel *value = nullptr;
        const char *icon_file = "";
    };

    void _build_ui();
    QWidget *_build_header();
    QWidget *_build_notification_row();
    QWidget *_build_metric_row();
    QWidget *_build_bottom_row();
    QWidget *_build_link_group(QWidget *parent);
    MetricTile _make_tile(const char *icon_file, const QString &value_name, QWidget *value_widget, QLabel *value);
    void _apply_sizes(const DeviceCardSizes &sizes);
    void _apply_theme_icons();
    void _apply_card_sheet(const QString &theme);
    void _set_icon(QLabel *label, const QString &file_name, const QString &color = QString());
    QString _icon_path(const QString &file_name) const;

    // Tiles and header parts of the full refresh.
    void _update_header_styles(const QString &theme);
    void _update_link_status(const QString &theme);
    void _update_sleep_icon();
    void _update_posture_tile(const QString &theme);
    void _update_temperature_tile(const QString &theme);
    void _update_breathing_status_tile(const QString &theme);
    void _update_breathing_rate_tile(const QString &theme);
    void _update_connection_group();
    bool _low_temperature_gate(const MetricTile &tile, const QString &theme);
    void _show_placeholder(const MetricTile &tile, const QString &theme);
    void _color_tile(const MetricTile &tile, const QString &theme, bool alarm, const char *weight, bool numeral);
    void _style_value(QLabel *label, const QString &color, const char *weight, bool numeral);
    int _fitted_value_pt(const QLabel *label, bool numeral, bool bold) const;
    void _update_todo_button();

    void _on_notification_pressed();
    void _on_reading();
    void _update_stale_footer(const QString &theme);
    void _set_alarming(AlarmPriority priority, bool flashing);
    void _clear_alarming();

    const Settings *m_settings;
    DeviceCardSizes m_sizes;
    QString m_sheet_theme; // the theme the card paints

    QVBoxLayout *m_layout = nullptr;
    QLabel *m_room_label = nullptr;
    QLabel *m_divider = nullptr;
    ElidingLabel *m_baby_name_label = nullptr;
    QWidget *m_link_group = nullptr;
    QLabel *m_bluetooth_icon = nullptr;
    QLabel *m_signal_label = nullptr;
    QLabel *m_battery_icon = nullptr;
    QLabel *m_battery_label = nullptr;
    QFrame *m_notification_frame = nullptr;
    QLabel *m_alarm_icon = nullptr;
    QLabel *m_notification_label = nullptr;
    QPushButton *m_todo_button = nullptr;
    MetricTile m_posture;
    MetricTile m_status;
    MetricTile m_temp;
    MetricTile m_rr;
    QLabel *m_sleep_icon = nullptr;
    ElidingLabel *m_device_id_label = nullptr;
    QLabel *m_stale_label = nullptr;
    std::optional<double> m_last_reading_steady;
    std::optional<double> m_last_reading_wall;
    bool m_shown_stale = false;
    bool m_shown_silence = false;
    std::optional<AlarmPriority> m_alarm_priority; // of the alarm shown
    bool m_flashing = false;
    QWidget *m_connection_group = nullptr;
    QLabel *m_offline_icon = nullptr;
    QLabel *m_connection_label = nullptr;

    static int _oswald_font_id; // -2 until first use, -1 when loading failed
    static QString _oswald_family;
};
