// Start-up sequence, broker events, readiness and the one-second status tick.
#include "main_window.h"

#include "core/api_client.h"
#include "core/mqtt_client.h"
#include "core/settings.h"
#include "models/device_data.h"
#include "models/json_value.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/logging.h"

#include <QLabel>
#include <QMessageBox>
#include <QStatusBar>
#include <QTimer>

#include <cmath>
#include <exception>

using jsonutil::qs;

// Runs token, user information, broker and devices in that order inside one try block, so an
// exception skips the remaining steps and ends in a dialog plus startup_failed. The token goes to
// the API client before init_mqtt_connection asks that same client for the broker configuration.
void MainWindow::init_user_data()
{
    // Cleared before any step runs: _check_startup_ready would otherwise accept values left over
    // from an earlier round.
    _startup_waiting = true;
    _device_loaded = false;
    _mqtt_ready = false;
    try {
        emit startup_progress(QStringLiteral("设置访问令牌..."), 10);
        const QString token = settings.get_user_token();
        if (!token.isEmpty())
            m_api_client->set_access_token(token);

        emit startup_progress(QStringLiteral("同步用户信息..."), 20);
        const Json info = settings.get_user_info();
        if (info.is_object() && !info.empty()) {
            const bool branch = jsonutil::get_string(info, "type") == u"branch";
            m_branch_label->setText(branch ? jsonutil::get_string(info, "branch_name", QStringLiteral("分店名称"))
                                           : QStringLiteral("管理后台"));
        }

        emit startup_progress(QStringLiteral("连接MQTT服务器..."), 40);
        // A std::exception raised while connecting is caught inside this call, so devices are
        // still loaded when the broker cannot be reached.
        init_mqtt_connection();

        emit startup_progress(QStringLiteral("加载设备与配置..."), 60);
        load_devices();
    } catch (const std::exception &e) {
        const QString text = qs(e.what());
        QMessageBox::critical(this, QStringLiteral("初始化失败"), QStringLiteral("初始化用户数据失败: ") + text);
        emit startup_failed(QStringLiteral("初始化失败: ") + text);
    }
}

void MainWindow::init_mqtt_connection()
{
    if (!m_mqtt_client) {
        logging::diag(QStringLiteral("MQTT客户端未创建，跳过连接"));
        return;
    }
    try {
        Json config = m_api_client->get_mqtt_config();
        // A reply that is no object, or that carries "error", gives way to the locally stored
        // configuration. The prefix then ends in whole seconds: a clock of 1700000000.9 gives
        // "dashboard_1700000000".
        if (!config.is_object() || config.contains("error")) {
            config = settings.get_mqtt_config();
            config["client_id_prefix"] =
                "dashboard_" + std::to_string(static_cast<long long>(std::floor(clock_source::now())));
        }
        m_mqtt_client->configure(config);
        m_mqtt_client->connect_to_broker();
    } catch (const std::exception &e) {
        QMessageBox::warning(this, QStringLiteral("MQTT连接失败"), QStringLiteral("无法连接MQTT服务器: ") + qs(e.what()));
    }
}

void MainWindow::on_mqtt_connected()
{
    mqtt_connected = true;
    _set_server_label(true);
    // Every (re)connection subscribes every device again.
    for (const QString &key : devices.keys())
        m_mqtt_client->subscribe_device(key);
    _mqtt_ready = true;
    emit startup_progress(QStringLiteral("MQTT已连接，订阅完成。"), 90);
    _check_startup_ready();
}

void MainWindow::on_mqtt_disconnected()
{
    mqtt_connected = false;
    _set_server_label(false);
}

void MainWindow::on_mqtt_error(const QString &error_message)
{
    // Shares the disconnect path for the flag and the label. Neither clears _mqtt_ready, which
    // therefore records that a connection was made since the last init_user_data, not that one
    // exists now.
    on_mqtt_disconnected();
    const QString text = QStringLiteral("MQTT连接错误: ") + error_message;
    statusBar()->showMessage(text, 5000);
    // Start-up stays pending: a later connection still completes it.
    if (_startup_waiting)
        emit startup_failed(text);
}

void MainWindow::_check_startup_ready()
{
    // Both halves may become ready in either order; whichever call finds the second one done goes
    // on.
    if (!_startup_waiting || !_device_loaded || !_mqtt_ready)
        return;
    _startup_waiting = false;
    // m_startup_done survives a repeated init_user_data, so startup_completed is emitted at most
    // once, while the later round still stops waiting.
    if (m_startup_done)
        return;
    m_startup_done = true;
    emit startup_progress(QStringLiteral("初始化完成"), 100);
    emit startup_completed();
    QTimer::singleShot(500, this, [this] { update_card_geometry(); });
    // The automatic update checks start here once the update feature exists.
}

void MainWindow::update_status()
{
    try {
        update_device_counts();
        check_device_offline_timeout();
        _set_server_label(mqtt_connected);
        update_alarm_icon();
        update_sound_icon();
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("状态更新失败: ") + qs(e.what()));
    }
}

void MainWindow::check_device_offline_timeout()
{
    double minutes = 3;
    try {
        minutes = json_value::to_double(settings.get("offline_timeout_minutes", 3)).value_or(3);
    } catch (...) {
    }
    // With the default of 3 minutes the limit is 180 seconds: a device silent for exactly 180
    // stays online, one silent for 181 goes offline. Only ONLINE records change, so the signal is
    // sent once per drop and not on each tick.
    const double timeout = minutes * 60.0;
    const double now = clock_source::now();
    for (const QString &key : devices.keys()) {
        DeviceData *record = devices.value(key);
        if (!record || !record->last_seen)
            continue; // never seen: left alone
        if (now - *record->last_seen > timeout && record->status == DeviceStatus::ONLINE) {
            record->status = DeviceStatus::OFFLINE;
            emit record->status_updated(key, QStringLiteral("offline"));
        }
    }
}
