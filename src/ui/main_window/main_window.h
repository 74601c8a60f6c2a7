#pragma once

#include "core/settings_keys.h"
#include "models/device_enums.h"
#include "utils/json.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

class APIClient;
class AlarmAudio;
class AlarmPane;
class AlarmSoundPlayer;
class DataManager;
class DetailWindows;
class DeviceGrid;
class DeviceListLoader;
class DeviceHub;
class HeaderBar;
class ShiftReportWindow;
class MQTTClient;
class PinnedAlarmStrip;
class QLabel;
class QTimer;
class QWidget;
class Settings;
class StationAlarmBanner;
class Station;
class StationAlarms;
class UpdateChecker;
struct UpdateInfo;
class ThemeManager;

// The dashboard of one signed-in user. It owns the user's services (REST
// client, broker connection, history store, alarm sound) and the ward
// (DeviceHub: records, history, alarm events, when the sound plays), holds its
// parts (the header bar, the device grid, the status bar), wires them
// together, runs the start-up sequence and reports it to the login window
// through the three start-up signals.
//
// Layout: the header on top; below it the alarm band (a slot of fixed height
// for the station's banner and the pinned alarms out of view) over the grid,
// and beside them, on the right, the alarm dock. Nothing that comes and goes
// there changes the size or place of the grid.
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

    // settings: the process's one store; it must outlive the window. The
    // start-up is posted to the event loop, so signals connected right after
    // construction see every stage.
    explicit MainWindow(Settings &settings_store, QWidget *parent = nullptr);
    // station: the signed-in services, made before the window; the window
    // takes it over and ends it when it goes. Null: the window makes one.
    MainWindow(Settings &settings_store, Station *station, QWidget *parent = nullptr);
    ~MainWindow() override;
    Q_DISABLE_COPY_MOVE(MainWindow)

    // --- services (null when their creation failed) and parts ---
    Station *station() const { return m_station; }
    ThemeManager *theme_manager() const { return m_theme_manager; }
    APIClient *api_client() const { return m_api_client; }
    MQTTClient *mqtt_client() const { return m_mqtt_client; }
    DataManager *data_manager() const { return m_data_manager; }
    UpdateChecker *update_checker() const { return m_update_checker; }
    DeviceHub *device_hub() const { return m_hub; }
    HeaderBar *header_bar() const { return m_header; }
    StationAlarms *station_alarms() const { return m_station_alarms; }
    StationAlarmBanner *station_alarm_banner() const { return m_station_banner; }
    DeviceGrid *device_grid() const { return m_grid; }
    PinnedAlarmStrip *pinned_alarm_strip() const { return m_pinned_strip; }
    // The column at the right of the grid for the ward's alarm list: a fixed
    // width (alarm_dock_width), always there, with an empty vertical layout
    // for its content.
    QWidget *alarm_dock() const { return m_alarm_dock; }
    static int alarm_dock_width(int window_width);
    static constexpr int ALARM_DOCK_MIN_WIDTH = 280;
    static constexpr int ALARM_DOCK_MAX_WIDTH = 360;
    static constexpr int ALARM_BAND_HEIGHT = 52;
    DetailWindows *detail_windows() const { return m_detail_windows; }
    // The ward's alarm list beside the grid, where alarms are handled.
    AlarmPane *alarm_pane() const { return m_alarm_pane; }
    DeviceListLoader *device_list_loader() const { return m_device_loader; }
    bool is_alarm_sound_playing() const;
    AlarmSoundPlayer *sound_player() const { return m_sound_player.get(); }
    bool is_mqtt_connected() const { return m_mqtt_connected; }
    bool is_fullscreen() const { return m_fullscreen; }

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
    void update_device_grid_layout();
    void update_card_geometry();
    void update_device_counts();
    QStringList sorted_device_keys() const;
    // After the settings dialog was accepted: takes grid_rows and grid_cols
    // when they changed, lays the grid out again and says so. True when changed.
    bool _apply_grid_settings();

    // --- theme ---
    void apply_current_theme();
    void on_theme_toggle();
    void on_theme_changed(const QString &theme);
    void toggle_fullscreen();

    // --- alarms and sound ---
    AlarmAudio *alarm_audio() const { return m_audio; }
    void ignore_all_alarms();

    // Closes the window as part of a logout or a hand-over: the services are
    // stopped but the close does not end the program.
    void close_without_exit();

public slots:
    void on_mqtt_connected();
    void on_mqtt_disconnected();
    void on_mqtt_error(const QString &error_message);
    void on_token_expired();
    void on_network_error(const QString &error_message);
    void on_update_available(const UpdateInfo &info);
    void on_update_check_failed(const QString &error_message);
    void on_data_cleanup_completed(int deleted_count);
    // "数据库: 正常", or a warning with the reason as tooltip while writes fail.
    void on_database_write_state_changed(bool ok, const QString &reason);

    void on_add_device();
    void on_settings();
    // The shift hand-over report window; one, raised when already open.
    void on_report();
    void on_logout();
    void on_device_deleted(const QString &mac_address);

    void on_device_data_received(const QString &mac_address, const Json &payload);
    void on_device_status_received(const QString &mac_address, const Json &payload);
    void on_device_alarm_triggered(const QString &mac_address, const QString &alarm_type, const QString &message);
    void on_device_card_clicked(const QString &mac_address);
    void on_todo_clicked(const QString &mac_address);
    void on_alarm_action_requested(const QString &mac_address, AlarmCategory category);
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
    // At each device list result: whether the centre's server answered it,
    // and what failed when not.
    void rest_reachability_changed(bool reachable, const QString &what);

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void _build_ui();
    void _build_status_bar();
    void _make_connections();
    void _on_first_show();
    void _show_pin_tip();
    void _handle_page_key();
    void _on_device_removed(const QString &key);
    // The header's "未显示" count, its notice of alarming cards out of sight
    // and the pinned tiles of those cards.
    void _update_view_notices();
    void _fit_alarm_dock();
    // The notice pressed: scroll to the card it names, or for a card not
    // placed press its alarm line for it (its alarm opens in the alarm pane).
    void _on_unseen_alarm_clicked();
    void _update_pending_count(const QString &key);
    void _restyle_station_banner();
    void _shutdown_services();
    void _on_devices_loaded(const Json &devices, const QString &notice);
    void _on_devices_failed(const QString &message);
    // Adds the records for DEVICE_BATCH_MS at a time, one turn of the event loop each, so
    // a long list never holds the ward; then runs `done`. A newer list
    // abandons an older one still being added.
    void _add_devices_in_batches(const Json &devices, std::function<void()> done);
    void _add_device_batch(std::shared_ptr<const Json> devices, std::size_t from, quint64 generation,
                           std::function<void()> done);
    int _grid_setting(SettingKey<int> key) const;

    Settings &m_settings;
    Station *m_station = nullptr;
    ThemeManager *m_theme_manager = nullptr;
    APIClient *m_api_client = nullptr;
    MQTTClient *m_mqtt_client = nullptr;
    DataManager *m_data_manager = nullptr;
    UpdateChecker *m_update_checker = nullptr;
    std::unique_ptr<AlarmSoundPlayer> m_sound_player;
    DeviceHub *m_hub = nullptr;
    HeaderBar *m_header = nullptr;
    DeviceGrid *m_grid = nullptr;
    AlarmPane *m_alarm_pane = nullptr;
    DetailWindows *m_detail_windows = nullptr;
    StationAlarms *m_station_alarms = nullptr;
    StationAlarmBanner *m_station_banner = nullptr;
    PinnedAlarmStrip *m_pinned_strip = nullptr;
    QWidget *m_alarm_band = nullptr;
    QWidget *m_alarm_dock = nullptr;
    QTimer *m_update_timer = nullptr;
    QTimer *m_view_notice_timer = nullptr;
    // What the status tick and the view notices last gave the header: a
    // setter there restyles, so an unchanged value is not passed again.
    struct HeaderShown
    {
        std::optional<Theme> theme;
        int connected = -1;
        int blocked = -1;
        int sound = -1;
        int not_shown = -1;
        QString unseen; // the notice's parts, "\n"-joined; empty: cleared
        bool unseen_set = false;
    };
    HeaderShown m_header_shown;
    static constexpr int VIEW_NOTICE_DELAY_MS = 100;
    QPointer<ShiftReportWindow> m_report_window;
    QLabel *m_database_label = nullptr;
    QLabel *m_mqtt_retry_label = nullptr;
    DeviceListLoader *m_device_loader = nullptr;
    QLabel *m_device_list_label = nullptr;

    bool m_mqtt_connected = false;
    AlarmAudio *m_audio = nullptr;
    bool m_fullscreen = false;
    bool m_first_show_done = false;
    bool m_closing_without_exit = false;
    bool m_services_stopped = false;
    quint64 m_device_batch_generation = 0;
    static constexpr qint64 DEVICE_BATCH_MS = 15; // per event-loop turn
};
