#pragma once

#include "core/connection_lock.h"
#include "utils/json.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

class AlarmSoundPlayer;
class DataManager;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QSlider;
class QSpinBox;
class QTabWidget;
class QTimer;
class Settings;
class ThemeManager;
class UpdateChecker;
struct UpdateInfo;

// The station's preferences in eight tabs. Most values are stored by "保存设置";
// the PIN change, the attempts reset, the alarm-delay tab's own save and the
// cleanup take effect at once. The connection tab stays behind its password
// (ConnectionLock) each time it is entered; the PIN change asks for the
// current PIN or that password, the attempts reset for that password, and a
// wrong one counts against the same lock. Every message box is a child of
// the dialog, named "settings_message_box", the password prompt
// "settings_password_prompt" (a kiosk has no window manager).
class SettingsDialog final : public QDialog
{
    Q_OBJECT

public:
    static constexpr int MIN_WIDTH = 1280;
    static constexpr int MIN_HEIGHT = 900;
    static constexpr int SILENCE_ROW_COUNT = 7;

    // theme_manager may be null: the dialog makes its own.
    explicit SettingsDialog(Settings &settings, ThemeManager *theme_manager = nullptr, QWidget *parent = nullptr);
    ~SettingsDialog() override;
    Q_DISABLE_COPY_MOVE(SettingsDialog)

    // The main window's alarm player, so the test sound shares its stream;
    // without one the dialog keeps a player of its own.
    void set_sound_player(AlarmSoundPlayer *player);
    // The store whose retention cleanup "立即清理过期数据" runs.
    void set_data_manager(DataManager *data_manager);
    // Where the manual update check asks (tests point it at a local site).
    void set_update_check_url(const QString &url) { m_update_check_url = url; }
    UpdateChecker *update_checker() const { return m_update_checker; }

    void load_current_settings();
    void save_settings();
    void reset_to_defaults();
    void save_alarm_delay_settings();
    void update_device_password();
    void reset_password_attempts();
    void update_grid_capacity_label();
    void test_alarm_sound();
    void stop_alarm_sound();
    void cleanup_data_now();
    void apply_theme_styles();
    void center_on_screen();

    // Connection tab.
    void _on_tab_changed(int index);
    void _reset_connection_password_ui();
    void _check_lockout_status();
    void _unlock_password_input();
    void _update_lockout_display();
    void verify_connection_password();

    // Version tab.
    void on_check_update_clicked();

    static int _parse_minutes_from_combo(const QString &text);
    static int _parse_milliseconds_from_combo(const QString &text);
    static int _parse_days_from_combo(const QString &text);
    // The item for a stored value: exact "{value}{suffix}", else the nearest
    // number (earlier on a tie), else item 0.
    static int _find_combo_index(const QComboBox *combo, double value, const QString &suffix);

    static QString _get_user_center_name(const Json &user_info);
    QString _get_last_check_time() const;

signals:
    void settings_changed();

protected:
    void closeEvent(QCloseEvent *event) override;
    void done(int result) override;
    // Escape closes at once when nothing was changed since the dialog
    // opened, and asks first when something was (nothing typed is lost by a
    // stray key).
    void keyPressEvent(QKeyEvent *event) override;

private:
    QWidget *create_general_tab();
    QGroupBox *_create_station_group();
    // Why the typed station name cannot be stored; empty when it can.
    QString _station_name_problem() const;
    void _store_station_name();
    QWidget *create_layout_tab();
    QWidget *create_sound_tab();
    QWidget *create_data_tab();
    QWidget *create_connection_tab();
    QWidget *create_alarm_delay_tab();
    QWidget *create_version_tab();
    QWidget *create_about_tab();

    void _on_password_verified();
    void _on_password_failed(int attempts_left);
    void _lock_password_input(int lock_seconds);
    void _on_update_available(const UpdateInfo &info);
    void _offer_update(const UpdateInfo &info);
    void _on_no_update();
    void _on_update_check_failed(const QString &message);
    void _reset_update_button();
    void _update_last_check_time();
    void _stop_update_check();
    void _store_alarm_delays();
    // The two escalation delays, the first before the second (its minimum follows).
    void _load_escalation_delays(int first, int message);
    void _show_attempts(const QString &text);
    // Whether typed is the connection password, or with pin_too the detail
    // PIN while it has tries left; otherwise false with the reason in refusal.
    bool _secret_accepted(const QString &typed, bool pin_too, QString *refusal);
    // The connection password asked in a prompt; false when it was cancelled.
    bool _ask_connection_password(const QString &purpose, QString *typed);

    // Modal box parented to the dialog; returns the button pressed.
    int _message(int icon, const QString &title, const QString &text, int buttons = 0, int default_button = 0);
    AlarmSoundPlayer *_player();

    Settings &m_settings;
    ThemeManager *m_theme_manager = nullptr;
    ConnectionLock m_lock;
    AlarmSoundPlayer *m_sound_player = nullptr;
    std::unique_ptr<AlarmSoundPlayer> m_own_player;
    QPointer<DataManager> m_data_manager;
    QString m_update_check_url;
    UpdateChecker *m_update_checker = nullptr;
    bool m_closing = false;
    QStringList m_opened_form; // the form as loaded

    QTabWidget *m_tabs = nullptr;
    QComboBox *m_theme_combo = nullptr;
    QComboBox *m_language_combo = nullptr;
    QLineEdit *m_station_name_edit = nullptr;
    QString m_loaded_station_name;
    QLineEdit *m_current_pin_edit = nullptr;
    QLineEdit *m_pin_edit = nullptr;
    QComboBox *m_rows_combo = nullptr;
    QComboBox *m_cols_combo = nullptr;
    QLabel *m_capacity_label = nullptr;
    QCheckBox *m_alarm_enabled_check = nullptr;
    QCheckBox *m_technical_sound_check = nullptr;
    QComboBox *m_alarm_type_combo = nullptr;
    QSlider *m_volume_slider = nullptr;
    QLabel *m_volume_label = nullptr;
    QPushButton *m_test_sound_button = nullptr;
    QPushButton *m_stop_sound_button = nullptr;
    QComboBox *m_retention_combo = nullptr;
    QComboBox *m_chart_interval_combo = nullptr;
    QComboBox *m_card_interval_combo = nullptr;
    QComboBox *m_silence_combos[SILENCE_ROW_COUNT] = {};
    QComboBox *m_offline_combo = nullptr;
    QSpinBox *m_escalation_spin = nullptr;
    QSpinBox *m_escalation_message_spin = nullptr;
    QPushButton *m_delay_save_button = nullptr;
    QLabel *m_delay_result_label = nullptr;

    QGroupBox *m_password_group = nullptr;
    QLineEdit *m_password_edit = nullptr;
    QPushButton *m_verify_button = nullptr;
    QLabel *m_attempts_label = nullptr;
    QLabel *m_lockout_label = nullptr;
    QGroupBox *m_server_group = nullptr;
    QLineEdit *m_server_url_edit = nullptr;
    QSpinBox *m_timeout_spin = nullptr;
    QPushButton *m_test_connection_button = nullptr;
    QTimer *m_lockout_timer = nullptr;

    QLabel *m_update_status_label = nullptr;
    QPushButton *m_check_update_button = nullptr;
    QLabel *m_last_check_label = nullptr;
};
