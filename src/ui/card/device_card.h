#pragma once

#include <QColor>
#include <QFrame>
#include <QMargins>
#include <QString>

class DeviceData;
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

    static DeviceCardSizes for_height(int card_height);
};

// The grid tile of one device. Everything shown is read from the device's
// record; clicks become signals for the main window. Outside itself the card
// silences one alarm category on a press of its alarm line and, once a second
// while a breathing pause is timed, lets the record re-run the pause rule.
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
    static constexpr const char *ALARM_COLOR = "#FF3B3E";
    static constexpr const char *NEUTRAL_VALUE_LIGHT = "#7D9896";
    static constexpr const char *BABY_NAME_ONLINE = "#54D5CE";

    DeviceData &device_data;
    bool is_alarm_active = false;
    int _pending_count = 0; // open to-dos; written by the main window
    QTimer *blink_timer = nullptr;
    bool blink_state = false;
    QTimer *breathing_display_timer = nullptr;

    static QString _truncate_baby_name(const QString &name);
    // Whether the alarm line shows an alarm: a current one of a category that
    // is not silenced.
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

signals:
    void card_clicked(const QString &mac_address);
    void alarm_action_requested(const QString &mac_address, const QString &category);
    void alarm_silenced(const QString &mac_address);
    // The alarm line was pressed while no alarm was current: a sound that
    // outlived its alarm may end.
    void alarm_acknowledged(const QString &mac_address);
    void todo_clicked(const QString &mac_address);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    static constexpr int METRIC_ROW_SPACING = 6;
    static constexpr int MIN_VALUE_PT = 6;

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

    const Settings *m_settings;
    DeviceCardSizes m_sizes;
    QString m_sheet_theme; // theme of the card's own style sheet

    QVBoxLayout *m_layout = nullptr;
    QLabel *m_room_label = nullptr;
    QLabel *m_divider = nullptr;
    QLabel *m_baby_name_label = nullptr;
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
    QLabel *m_device_id_label = nullptr;
    QWidget *m_connection_group = nullptr;
    QLabel *m_offline_icon = nullptr;
    QLabel *m_connection_label = nullptr;

    static int _oswald_font_id; // -2 until first use, -1 when loading failed
    static QString _oswald_family;
};
