#pragma once

#include "utils/json.h"

#include <QDateTime>
#include <QHash>
#include <QImage>
#include <QMainWindow>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QSize>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

class APIClient;
class AlarmSoundPlayer;
class DataManager;
class DeviceCard;
class DeviceData;
class MQTTClient;
class QFrame;
class QGridLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;
class QWidget;
class Settings;
class ThemeManager;

// Keyed by device key, iterated in the order the keys were first inserted.
template <class T>
class InsertionOrderedMap
{
public:
    T *value(const QString &key) const { return m_values.value(key, nullptr); }
    bool contains(const QString &key) const { return m_values.contains(key); }
    void insert(const QString &key, T *value)
    {
        if (!m_values.contains(key))
            m_keys.append(key);
        m_values.insert(key, value);
    }
    T *take(const QString &key)
    {
        m_keys.removeOne(key);
        return m_values.take(key);
    }
    void clear()
    {
        m_keys.clear();
        m_values.clear();
    }
    qsizetype size() const { return m_keys.size(); }
    bool isEmpty() const { return m_keys.isEmpty(); }
    const QStringList &keys() const { return m_keys; }

private:
    QStringList m_keys;
    QHash<QString, T *> m_values;
};

// Natural, case-insensitive order of room numbers: digit runs by value before
// text runs at the same position, empty and absent rooms last.
struct RoomSortKey
{
    struct Part
    {
        bool is_text = false;
        QString digits; // digit run without leading zeros (compared by length, then text)
        QString text;   // other run, upper case
    };
    bool empty = false; // absent or blank: after every other key
    std::vector<Part> parts;

    friend bool operator<(const RoomSortKey &a, const RoomSortKey &b);
    friend bool operator==(const RoomSortKey &a, const RoomSortKey &b) { return !(a < b) && !(b < a); }
};

// The last stored event of one device and alarm category.
struct CachedAlarmEvent
{
    QString event_id;
    QString message;
    std::optional<QString> metric_value_text;
    QDateTime timestamp; // local time when it was stored
};

// The dashboard of one signed-in user. It owns the user's services (REST
// client, broker connection, history store, alarm sound), builds the header,
// the device grid and the status bar, runs the start-up sequence and reports
// it to the login window through the three start-up signals, and turns device
// messages into records, stored history and alarms.
//
// Ending rules: a close that is not part of a logout emits
// application_exit_requested once the services are stopped; a logout emits
// logged_out after the window has closed, and whoever owns the window shows a
// new login window. The window itself never quits the application.
class MainWindow final : public QMainWindow
{
    Q_OBJECT

public:
    static constexpr int STATUS_TICK_MS = 1000;
    static constexpr int PAGE_KEY_DEBOUNCE_MS = 500;
    static constexpr double CARD_ASPECT = 0.78;
    static constexpr int MIN_CARD_HEIGHT = 140;
    static constexpr int MIN_USABLE_VIEWPORT = 200;
    static constexpr int GRID_SPACING = 15;
    static constexpr int GRID_MARGIN = 20;

    // settings: the process's one store; it must outlive the window. The
    // start-up is posted to the event loop, so signals connected right after
    // construction see every stage.
    explicit MainWindow(Settings &settings_store, QWidget *parent = nullptr);
    ~MainWindow() override;
    Q_DISABLE_COPY_MOVE(MainWindow)

    // --- services (null when their creation failed) ---
    Settings &settings;
    ThemeManager *theme_manager() const { return m_theme_manager; }
    APIClient *api_client() const { return m_api_client; }
    MQTTClient *mqtt_client() const { return m_mqtt_client; }
    DataManager *data_manager() const { return m_data_manager; }
    bool is_alarm_sound_playing() const;

    // --- state ---
    InsertionOrderedMap<DeviceData> devices;
    InsertionOrderedMap<DeviceCard> device_cards;
    QHash<QPair<QString, QString>, CachedAlarmEvent> latest_event_map; // (device key, category)
    bool alarm_sound_enabled = true;
    bool alarm_blocked = false;
    bool mqtt_connected = false;
    bool is_fullscreen = false;
    bool _startup_waiting = false;
    bool _device_loaded = false;
    bool _mqtt_ready = false;
    int max_rows = 6;
    int max_cols = 9;
    QTimer *update_timer = nullptr;
    QDateTime page_key_time; // last page key acted on; invalid until then

    // --- start-up ---
    void init_user_data();
    void init_mqtt_connection();
    void _check_startup_ready();

    // --- status tick ---
    void update_status();
    void check_device_offline_timeout();

    // --- grid ---
    void load_devices();
    void add_device_to_ui(const Json &device_info);
    static RoomSortKey _get_room_sort_key(const std::optional<QString> &room_number);
    void update_device_grid_layout();
    void update_card_geometry();
    void update_device_counts();
    // Card size for a viewport and grid, or nullopt when nothing is resized.
    static std::optional<QSize> compute_card_size(QSize viewport, int rows, int cols, int h_spacing = GRID_SPACING,
                                                  int v_spacing = GRID_SPACING);
    // Keys in the order the grid places them (room order, stable).
    QStringList sorted_device_keys() const;
    // After the settings dialog was accepted: takes grid_rows and grid_cols
    // when they changed, lays the grid out again and says so. True when changed.
    bool _apply_grid_settings();

    // --- theme and header ---
    void apply_current_theme();
    void on_theme_toggle();
    void on_theme_changed(const QString &theme);
    void update_icons_for_theme();
    void apply_header_styles_for_theme();
    void update_server_status_icon(const QString &color);
    void update_alarm_icon();
    void update_sound_icon();
    void update_fullscreen_icon();
    static QImage _load_svg_with_color(const QString &svg_path, const QString &color);
    QString header_theme() const; // "dark" or "light", from the settings
    void toggle_fullscreen();

    // --- alarms and sound ---
    void play_alarm_sound();
    void stop_alarm_sound();
    void ignore_all_alarms();
    static bool _match_category(const QString &category, const QString &alarm_type);

    // Closes the window as part of a logout or a hand-over: the services are
    // stopped but the close does not end the program.
    void close_without_exit();

public slots:
    void on_mqtt_connected();
    void on_mqtt_disconnected();
    void on_mqtt_error(const QString &error_message);
    void on_token_expired();
    void on_network_error(const QString &error_message);
    void on_update_check_failed(const QString &error_message);
    void on_data_cleanup_completed(int deleted_count);

    void on_add_device();
    void on_settings();
    void on_logout();
    void on_device_deleted(const QString &mac_address);

    void on_device_data_received(const QString &mac_address, const Json &payload);
    void on_device_status_received(const QString &mac_address, const Json &payload);
    void on_device_data_updated(const QString &mac_address, const Json &payload);
    void on_device_status_updated(const QString &mac_address, const QString &status);
    void on_device_alarm_triggered(const QString &mac_address, const QString &alarm_type, const QString &message);
    void on_device_card_clicked(const QString &mac_address);
    void on_device_alarm_silenced(const QString &mac_address);
    void on_todo_clicked(const QString &mac_address);
    void on_alarm_action_requested(const QString &mac_address, const QString &category);
    void on_alarm_toggle();
    void on_sound_toggle();

signals:
    void startup_progress(const QString &stage, int percent);
    void startup_completed();
    void startup_failed(const QString &message);
    // The window closed through logout; the owner shows a new login window.
    void logged_out();
    // The user closed the window other than by logout; services are stopped.
    void application_exit_requested();

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _build_ui();
    QWidget *_build_header();
    QWidget *_build_device_area();
    void _build_status_bar();
    void _make_connections();
    QPushButton *_make_icon_button(const char *object_name, const QString &tooltip);
    void _set_button_icon(QPushButton *button, const QString &icon_name);
    void _set_server_label(bool connected);
    void _set_sheet(QWidget *widget, const QString &sheet);
    void _on_first_show();
    void _show_pin_tip();
    void _clear_devices();
    void _handle_page_key();
    bool _sound_allowed(const DeviceData &record, const QString &message) const;
    Json _health_snapshot(const DeviceData &record) const;
    void _shutdown_services();
    void _refresh_card(const QString &key);
    bool _setting_bool(const char *key, bool fallback) const;
    int _setting_int(const char *key, int fallback) const;

    ThemeManager *m_theme_manager = nullptr;
    APIClient *m_api_client = nullptr;
    MQTTClient *m_mqtt_client = nullptr;
    DataManager *m_data_manager = nullptr;
    std::unique_ptr<AlarmSoundPlayer> m_sound_player;

    QLabel *m_branch_label = nullptr;
    QFrame *m_status_badge = nullptr;
    QLabel *m_status_icon = nullptr;
    QLabel *m_status_label = nullptr;
    QLabel *m_total_badge = nullptr;
    QLabel *m_online_badge = nullptr;
    QPushButton *m_add_button = nullptr;
    QPushButton *m_alarm_button = nullptr;
    QPushButton *m_sound_button = nullptr;
    QPushButton *m_theme_button = nullptr;
    QPushButton *m_fullscreen_button = nullptr;
    QPushButton *m_settings_button = nullptr;
    QPushButton *m_logout_button = nullptr;

    QScrollArea *m_scroll_area = nullptr;
    QWidget *m_grid_container = nullptr;
    QGridLayout *m_grid_layout = nullptr;
    QLabel *m_placeholder = nullptr;

    bool m_first_show_done = false;
    bool m_closing_without_exit = false;
    bool m_services_stopped = false;
    bool m_startup_done = false; // completion happens once per window
    bool m_geometry_running = false;
    QSet<QString> m_stale_cards; // hidden cards whose record changed since their last refresh
    QHash<QWidget *, QString> m_sheets; // last style sheet set by the header refresh
};
