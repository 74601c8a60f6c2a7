/*
 * Brings up the monitoring core and keeps it running: settings, server calls, broker connection,
 * device hub, history and alarm conditions are created and wired together here. start() checks the
 * saved token in the background while the broker parameters and then the device list are fetched.
 * Results come back as signals and callbacks that set member flags, and _check_startup_ready()
 * opens the ward once the devices have settled and the broker is either connected or no longer
 * waited for. Server and broker failures raise alarm conditions instead of ending the watch. After
 * stop(), late callbacks see m_stopped and return early.
 */
#include "core/station.h"

#include "core/alarm_escalation.h"
#include "core/api_call.h"
#include "core/api_client.h"
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/device_list_loader.h"
#include "core/mqtt_client.h"
#include "core/settings.h"
#include "core/station_alarms.h"
#include "core/ward_sync.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QTimer>

#include <exception>
#include <memory>

using jsonutil::qs;

namespace {

// The members that decide where and as whom the broker is reached.
bool same_broker(const Json &a, const Json &b)
{
    // A missing member reads as null, so two configurations that both lack a password agree. Types
    // count too: port 1883 and port "1883" differ, which leads to a new connection.
    for (const char *key : {"host", "port", "username", "password"}) {
        const Json left = a.is_object() ? a.value(key, Json()) : Json();
        const Json right = b.is_object() ? b.value(key, Json()) : Json();
        if (left != right)
            return false;
    }
    return true;
}

// Gives an empty text when there is no error member. An error that is not a string is shown as its
// JSON text, so {"error": {"code": 5}} gives {"code":5}.
QString error_of(const Json &value)
{
    if (!value.is_object() || !value.contains("error"))
        return QString();
    const Json &error = value["error"];
    return error.is_string() ? qs(error.get<std::string>()) : qs(error.dump());
}

} // namespace

Station::Station(Settings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
{
    m_api_client = new APIClient(m_settings, this);
    m_device_loader = new DeviceListLoader(*m_api_client, this);

    // Live data and history come together or not at all.
    try {
        // The client is made first, so a DataManager that throws leaves a client behind for the
        // catch block to delete. Both members must be null before this point, because a
        // constructor that throws leaves its member unassigned. Afterwards either both exist or
        // both are null, and the later null checks rely on that.
        m_mqtt_client = new MQTTClient(this);
        m_mqtt_client->set_station_id(m_settings.station_id());
        m_data_manager = new DataManager(QString(), m_settings.value(setting::data_retention_days), this);
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("创建MQTT客户端或数据管理器失败: ") + qs(e.what()));
        delete m_mqtt_client;
        delete m_data_manager;
        m_mqtt_client = nullptr;
        m_data_manager = nullptr;
    }
    // The ward reads the block and sound switches.
    m_hub = new DeviceHub(m_settings, m_data_manager, this);
    m_station_alarms = new StationAlarms(this);
    // Has to follow the hub, the client and the data manager, since it hands all of them on.
    _make_ward_sync();
    m_token_patience = new QTimer(this);
    m_token_patience->setObjectName(QStringLiteral("token_check_patience"));
    m_token_patience->setSingleShot(true);
    m_token_patience->setInterval(TOKEN_CHECK_PATIENCE_MS);
    // Running out of patience does not cancel the check. m_token_checking stays set, so no second
    // check starts, and a late answer still reaches _on_token_checked(), which can clear the
    // failing flag again.
    connect(m_token_patience, &QTimer::timeout, this, [this] {
        qCWarning(lcApi).noquote() << QStringLiteral("登录信息验证%1秒无答复，监护继续").arg(TOKEN_CHECK_PATIENCE_MS / 1000);
        m_token_check_failing = true;
        _update_server_condition();
    });
    m_token_retry = new QTimer(this);
    m_token_retry->setObjectName(QStringLiteral("token_check_retry"));
    m_token_retry->setSingleShot(true);
    m_token_retry->setInterval(TOKEN_CHECK_RETRY_MS);
    connect(m_token_retry, &QTimer::timeout, this, &Station::_check_token);
    m_list_watch = new QTimer(this);
    m_list_watch->setObjectName(QStringLiteral("device_list_patience"));
    // Unlike the other timers this one repeats, ticking once a second to measure how long a load
    // has been running.
    m_list_watch->setInterval(1000);
    connect(m_list_watch, &QTimer::timeout, this, &Station::_watch_list_load);
    m_broker_wait = new QTimer(this);
    m_broker_wait->setObjectName(QStringLiteral("broker_wait"));
    m_broker_wait->setSingleShot(true);
    m_broker_wait->setInterval(BROKER_WAIT_MS);
    // From here on the broker is no longer a condition for opening the ward; the devices still
    // are.
    connect(m_broker_wait, &QTimer::timeout, this, [this] {
        m_broker_wait_over = true;
        _check_startup_ready();
    });
    _make_connections();
}

Station::~Station()
{
    // Runs while the child objects still exist, as QObject deletes them only after this destructor
    // body. A second call returns at once.
    stop();
}

// Needs both a saved token that the settings consider valid and at least one device in the local
// history. A database that cannot be read counts as no known devices, so start-up then waits for
// the server's answers instead of failing.
bool Station::can_watch_at_once(const Settings &settings, const QString &db_path)
{
    try {
        if (!settings.is_token_valid())
            return false;
        const Json known = DataManager::read_known_devices(db_path.isEmpty() ? paths::get_db_path() : db_path);
        return known.is_array() && !known.empty();
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("读取已知设备失败: ") + qs(e.what()));
        return false;
    }
}

void Station::_make_ward_sync()
{
    if (!m_mqtt_client)
        return;
    // Made before the broker connects: its restore follows the first connect.
    m_ward_sync = new WardSync(m_settings, *m_mqtt_client, *m_hub, m_data_manager, this);
    // The configured branch wins; the signed-in user name is the fallback. The sync and the
    // escalation relay must get the same value.
    QString branch = m_settings.value(setting::ward_branch);
    if (branch.isEmpty())
        branch = jsonutil::get_string(m_settings.get_user_info(), "username");
    m_ward_sync->set_branch(branch);
    new EscalationRelay(m_hub->escalation(), *m_mqtt_client, m_settings, branch, m_ward_sync, this);
}

// Order matters for signals with several receivers: Qt calls directly connected slots in the order
// they were connected.
void Station::_make_connections()
{
    connect(m_api_client, &APIClient::token_expired, this, &Station::_on_sign_in_refused);
    connect(m_api_client, &APIClient::network_error, this, &Station::network_error);
    connect(m_device_loader, &DeviceListLoader::token_expired, this, &Station::_on_sign_in_refused);
    connect(m_device_loader, &DeviceListLoader::network_error, this, &Station::network_error);
    connect(m_device_loader, &DeviceListLoader::branch_info_loaded, this, [this](const Json &branch) {
        emit branch_name_changed(jsonutil::get_string(branch, "center_name") + QStringLiteral(" - ")
                                 + jsonutil::get_string(branch, "branch_name"));
    });
    connect(m_device_loader, &DeviceListLoader::devices_loaded, this, &Station::_on_devices_loaded);
    connect(m_device_loader, &DeviceListLoader::devices_failed, this, &Station::_on_devices_failed);
    // Either verdict ends the slow state and resets the load timing. If a load is still running,
    // the next tick of the watch starts counting from zero.
    connect(m_device_loader, &DeviceListLoader::rest_reachability_changed, this, [this](bool reachable, const QString &) {
        m_list_reachable = reachable;
        m_list_slow = false;
        m_list_loading_since = -1;
        _update_server_condition();
    });
    if (m_mqtt_client) {
        // Made before the window's: the ward is subscribed before anything shows it.
        connect(m_mqtt_client, &MQTTClient::connected, this, &Station::_on_mqtt_connected);
        connect(m_mqtt_client, &MQTTClient::disconnected, this, &Station::_on_mqtt_lost);
        connect(m_mqtt_client, &MQTTClient::connection_error, this, [this](const QString &) {
            // A refused connection sets the same condition as a lost one. Once m_mqtt_ready is
            // set, a later error changes just the condition, not the start-up.
            _on_mqtt_lost();
            // A broker that refuses is not waited for: the ward opens now.
            if (!m_broker_wait_over && !m_mqtt_ready) {
                m_broker_wait_over = true;
                _check_startup_ready();
            }
        });
        connect(m_mqtt_client, &MQTTClient::device_data_received, m_hub, &DeviceHub::on_device_data_received);
        connect(m_mqtt_client, &MQTTClient::device_status_received, m_hub, &DeviceHub::on_device_status_received);
    }
    if (m_data_manager) {
        connect(m_data_manager, &DataManager::write_state_changed, m_station_alarms,
                [this](bool ok, const QString &) { m_station_alarms->set_history_writing(ok); });
    }
}

// The two flags are handled independently, so one result can report both.
void Station::_relay_call_flags(const ApiCallResult &result)
{
    if (result.token_expired)
        _on_sign_in_refused();
    if (!result.network_error.isEmpty())
        emit network_error(result.network_error);
}

// Several requests can be refused for the same sign-in. Each sets the alarm condition, but only
// the first gets past the flag to log and emit sign_in_expired.
void Station::_on_sign_in_refused()
{
    if (m_stopped)
        return;
    // The ward stays watched; the banner asks for a new sign-in until it comes.
    m_station_alarms->set_sign_in_expired(true);
    if (m_sign_in_expired)
        return;
    // Must be set before _update_server_condition(), which treats a refusal as proof that the
    // server is there and then clears the unreachable condition.
    m_sign_in_expired = true;
    m_token_retry->stop();
    _update_server_condition();
    qCWarning(lcApi).noquote() << QStringLiteral("服务器拒绝了保存的登录信息，监护继续，等待重新登录");
    emit sign_in_expired();
}

// ---------------------------------------------------------------- start-up

void Station::start()
{
    if (m_stopped)
        return;
    // These flags describe one start-up. m_ward_ready and m_startup_done are left alone, so a
    // further start() does not emit ward_ready or startup_completed a second time.
    m_startup_waiting = true;
    m_device_loaded = false;
    m_mqtt_ready = false;
    m_broker_wait_over = false;
    try {
        emit startup_progress(QStringLiteral("设置访问令牌..."), 10);
        const QString token = m_settings.get_user_token();
        if (!token.isEmpty())
            m_api_client->set_access_token(token);

        emit startup_progress(QStringLiteral("同步用户信息..."), 20);
        const Json info = m_settings.get_user_info();
        if (info.is_object() && !info.empty()) {
            const bool branch = jsonutil::get_string(info, "type") == u"branch";
            emit branch_name_changed(branch ? jsonutil::get_string(info, "branch_name", QStringLiteral("分店名称"))
                                            : QStringLiteral("管理后台"));
        }

        // Once the server has confirmed the token, a further start() takes the path that waits for
        // the server's parameters.
        m_watching_at_once =
            !m_token_verified && m_data_manager && can_watch_at_once(m_settings, m_data_manager->db_path());
        // Not waited for: the broker and device steps go on while the answer is pending.
        if (!m_token_verified)
            _check_token();

        emit startup_progress(QStringLiteral("连接MQTT服务器..."), 40);
        // Stage 60 and the devices follow once the broker parameters are in,
        // or at once for a ward known from the last run.
        m_mqtt_parameters_pending = true;
        // The pending flag must already be set, because this call can run _after_mqtt_parameters()
        // before it returns, with no client or with a ward known from the last run.
        init_mqtt_connection();
    } catch (const std::exception &e) {
        const QString text = qs(e.what());
        logging::diag(QStringLiteral("初始化用户数据失败: ") + text);
        emit startup_failed(QStringLiteral("初始化失败: ") + text);
    }
}

void Station::_check_token()
{
    // One check runs at a time. With no token, or after a refusal, none is sent and no retry is
    // armed.
    const QString token = m_settings.get_user_token();
    if (m_stopped || m_token_checking || m_sign_in_expired || token.isEmpty())
        return;
    m_token_checking = true;
    m_token_patience->start();
    run_api_call(endpoint_of(*m_api_client), this,
                 [token](APIClient &client) { return client.verify_token(token); },
                 [this](const ApiCallResult &result) { _on_token_checked(result); });
}

// Sorts the answer three ways: refused, confirmed, or no verdict. Only a refusal asks for a new
// sign-in; a confirmed token ends the checking, and no verdict arms the retry timer.
void Station::_on_token_checked(const ApiCallResult &result)
{
    m_token_checking = false;
    m_token_patience->stop();
    if (m_stopped)
        return;
    if (result.token_expired) {
        m_token_check_failing = false;
        _on_sign_in_refused();
        return;
    }
    const Json &answer = result.value;
    // A missing "valid" member reads as false and falls through to the retry below.
    if (answer.is_object() && answer.value("valid", false) == true) {
        m_token_verified = true;
        m_token_check_failing = false;
        _update_server_condition();
        // A failed save is only logged; the token stays verified.
        try {
            m_settings.set_user_info(answer.value("user_info", Json::object()));
        } catch (const std::exception &e) {
            logging::diag(QStringLiteral("保存用户信息失败: ") + qs(e.what()));
        }
        return;
    }
    // No verdict (slow, failing, unreachable): the ward stays watched, the
    // banner says the server is not there, and the check is tried again.
    qCWarning(lcApi).noquote() << QStringLiteral("暂时无法验证保存的登录信息，监护继续: ") + error_of(answer);
    m_token_check_failing = true;
    _update_server_condition();
    // The timer is single-shot, so each check without a verdict has to arm it again.
    m_token_retry->start();
}

// The causes are kept in separate flags so that clearing one does not hide another: a list that
// loads leaves the condition raised while the token check is still failing. Code that changes one
// of these flags has to call this afterwards.
void Station::_update_server_condition()
{
    // A refusal is an answer: the server is there, the sign-in is not.
    const bool failing = !m_sign_in_expired && (!m_list_reachable || m_list_slow || m_token_check_failing);
    m_station_alarms->set_rest_reachable(!failing);
}

// Measures from the first tick that sees the load running, so the warning can come about a second
// later than the patience alone would give. m_list_loading_since holds steady-clock seconds, with
// -1 meaning no load is being timed.
void Station::_watch_list_load()
{
    if (m_stopped || !m_device_loader->is_loading()) {
        m_list_loading_since = -1;
        return;
    }
    const double now = clock_source::steady();
    if (m_list_loading_since < 0)
        m_list_loading_since = now;
    // The m_list_slow test keeps the warning to one per slow spell. Dividing by 1000.0 rather than
    // 1000 keeps fractions of a second in the limit.
    if (!m_list_slow && now - m_list_loading_since >= DEVICE_LIST_PATIENCE_MS / 1000.0) {
        qCWarning(lcApi).noquote() << QStringLiteral("设备列表%1秒无答复，监护继续").arg(DEVICE_LIST_PATIENCE_MS / 1000);
        m_list_slow = true;
        _update_server_condition();
    }
}

void Station::init_mqtt_connection()
{
    if (!m_mqtt_client) {
        logging::diag(QStringLiteral("MQTT客户端未创建，跳过连接"));
        // The ward opens without live data, and the banner says so.
        m_station_alarms->set_mqtt_connected(false);
        m_broker_wait_over = true;
        _after_mqtt_parameters();
        return;
    }
    if (m_watching_at_once) {
        // The broker is reached with what the last run used; the server's
        // parameters replace them only when they differ.
        _connect_broker(m_settings.get_mqtt_config());
        _after_mqtt_parameters();
    }
    // Also sent when the ward is already watched, to pick up changed parameters. The callback's
    // _after_mqtt_parameters() then finds the pending flag cleared and returns.
    run_api_call(endpoint_of(*m_api_client), this, [](APIClient &client) { return client.get_mqtt_config(); },
                 [this](const ApiCallResult &result) {
                     _relay_call_flags(result);
                     if (m_stopped)
                         return;
                     const Json &config = result.value;
                     // Without usable parameters from the server, the saved ones are tried, unless
                     // they are already in use.
                     if (config.is_object() && !config.contains("error"))
                         _on_server_mqtt_config(config);
                     else if (!m_watching_at_once)
                         _connect_broker(m_settings.get_mqtt_config());
                     _after_mqtt_parameters();
                 });
}

void Station::_on_server_mqtt_config(const Json &config)
{
    try {
        // Kept for the next start, which may find the server away.
        m_settings.set_mqtt_config(config);
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("保存MQTT配置失败: ") + qs(e.what()));
    }
    // Keeps the running connection when the broker members agree. A change in any other member is
    // saved above but not applied to this connection.
    if (m_watching_at_once && same_broker(config, m_broker_config))
        return;
    _connect_broker(config);
}

void Station::_connect_broker(const Json &config)
{
    // Not connected yet counts as lost: the condition's grace runs from the
    // first attempt, so a broker never reached is heard like one that went.
    if (!m_mqtt_connected)
        m_station_alarms->set_mqtt_connected(false);
    try {
        m_broker_config = config;
        m_mqtt_client->configure(config);
        m_mqtt_client->connect_to_broker();
    } catch (const std::exception &e) {
        // Not a failed start-up: the ward opens and the banner tells of the broker.
        logging::diag(QStringLiteral("无法连接MQTT服务器: ") + qs(e.what()));
        // Gives up waiting, but the ward still opens only after the devices have settled.
        m_broker_wait_over = true;
        _check_startup_ready();
    }
}

void Station::_after_mqtt_parameters()
{
    // Lets the device stage run once per start-up, although both the early path and the server's
    // answer come through here.
    if (!m_mqtt_parameters_pending)
        return;
    m_mqtt_parameters_pending = false;
    emit startup_progress(QStringLiteral("加载设备与配置..."), 60);
    if (m_watching_at_once && m_data_manager) {
        // The ward of the last run is watched now; the server's list merges in later.
        _show_devices(m_hub->merge_devices(m_data_manager->get_known_devices()), [this] { _device_list_settled(); });
    }
    load_devices();
}

void Station::load_devices()
{
    // Off the GUI thread; the results come back as the loader's signals.
    m_device_loader->load();
    // The watch is started once and keeps ticking between loads, so later loads are timed as well.
    if (!m_stopped && !m_list_watch->isActive())
        m_list_watch->start();
}

// Adds the devices, subscribes them if the broker is connected, then calls done. While the broker
// is away nothing is subscribed here; _on_mqtt_connected() does that for the whole hub.
void Station::_show_devices(const Json &devices, std::function<void()> done)
{
    // An installed adder replaces everything below, so adding, subscribing and calling done are
    // its job. If it does not call done, this list is not counted as settled.
    if (m_adder) {
        m_adder(devices, std::move(done));
        return;
    }
    if (devices.is_array()) {
        for (const Json &info : devices)
            m_hub->add_device(info);
    }
    if (m_mqtt_connected && m_mqtt_client) {
        for (const QString &key : m_hub->keys()) {
            m_mqtt_client->subscribe_device(key);
            m_hub->device_subscribed(key);
        }
    }
    done();
}

void Station::_on_devices_loaded(const Json &devices, const QString &notice)
{
    if (m_stopped)
        return;
    try {
        // Devices that stay keep their records, alarms and cards: a new
        // list must never take away an alarm. Only the new ones are added.
        const Json added = m_hub->merge_devices(devices);
        // Captured by value because an adder may call this after the function has returned. The
        // full server list is saved, not just the added devices, as it is what the next start
        // shows first.
        _show_devices(added, [this, devices, notice] {
            if (m_data_manager)
                m_data_manager->save_known_devices_later(devices);
            // Emitted before settling, so receivers get the list ahead of any ward_ready or
            // startup_completed it leads to.
            emit devices_loaded(devices, notice);
            _device_list_settled();
        });
    } catch (const std::exception &e) {
        const QString text = qs(e.what());
        logging::diag(QStringLiteral("无法加载设备数据: ") + text);
        emit startup_failed(QStringLiteral("加载设备失败: ") + text);
    }
}

// A failed load still settles the list, even with no known devices, so start-up goes on rather
// than hanging on the server.
void Station::_on_devices_failed(const QString &message)
{
    if (m_stopped)
        return;
    const auto settle = [this, message] {
        emit devices_failed(message);
        _device_list_settled();
    };
    // The ward on screen stays; with none yet, the last one the server gave.
    if (m_hub->device_count() == 0 && m_data_manager)
        _show_devices(m_hub->merge_devices(m_data_manager->get_known_devices()), settle);
    else
        settle();
}

// With a ward known from the last run this runs twice, once for the stored devices and again for
// the server's list. The second pass only tells the ward sync, since the start-up stages belong to
// the first.
void Station::_device_list_settled()
{
    const bool first = !m_device_loaded;
    m_device_loaded = true;
    if (m_ward_sync)
        m_ward_sync->ward_settled();
    if (!m_startup_waiting || !first)
        return;
    emit startup_progress(QStringLiteral("设备加载完成，等待MQTT..."), 80);
    // The broker was faster than the devices: its stage 90 was held back and follows here, giving
    // 80, 90, 100.
    if (m_mqtt_stage_deferred) {
        m_mqtt_stage_deferred = false;
        emit startup_progress(QStringLiteral("MQTT已连接，订阅完成。"), 90);
    } else if (!m_mqtt_ready && !m_broker_wait_over) {
        // The wait for the broker starts only now, so a slow device list does not use it up.
        m_broker_wait->start();
    }
    _check_startup_ready();
}

void Station::_on_mqtt_connected()
{
    m_mqtt_connected = true;
    m_station_alarms->set_mqtt_connected(true);
    // Every (re)connection subscribes every device again.
    for (const QString &key : m_hub->keys()) {
        m_mqtt_client->subscribe_device(key);
        m_hub->device_subscribed(key);
    }
    // Means the broker was reached during this start-up, not that it is connected now;
    // _on_mqtt_lost() clears m_mqtt_connected but not this.
    m_mqtt_ready = true;
    // The stages keep their order: 90 comes after the devices' 80, and none
    // after the ward has opened without the broker.
    if (m_startup_waiting && !m_device_loaded) {
        m_mqtt_stage_deferred = true;
        return;
    }
    if (m_startup_waiting)
        emit startup_progress(QStringLiteral("MQTT已连接，订阅完成。"), 90);
    _check_startup_ready();
}

void Station::_on_mqtt_lost()
{
    m_mqtt_connected = false;
    // A disconnect caused by stop() is intended and must not raise the alarm condition.
    if (m_stopped)
        return;
    m_station_alarms->set_mqtt_connected(false);
}

// Called whenever a condition may have changed, in any order. With devices settled but no broker
// it returns until the connection comes or the wait ends; with a broker but no devices it returns
// until the list settles.
void Station::_check_startup_ready()
{
    if (!m_device_loaded || (!m_mqtt_ready && !m_broker_wait_over))
        return;
    m_broker_wait->stop();
    if (!m_ward_ready) {
        m_ward_ready = true;
        emit ward_ready();
    }
    if (!m_startup_waiting)
        return;
    m_startup_waiting = false;
    if (m_startup_done)
        return;
    m_startup_done = true;
    // Fills in stage 90 when the ward opens without a broker, so the progress still runs 80, 90,
    // 100.
    if (!m_mqtt_ready)
        emit startup_progress(QStringLiteral("MQTT未连接，正在后台重连..."), 90);
    emit startup_progress(QStringLiteral("初始化完成"), 100);
    emit startup_completed();
}

void Station::stop()
{
    if (m_stopped)
        return;
    // Set before anything is shut down, so signals raised by the steps below find the station
    // stopped.
    m_stopped = true;
    m_token_patience->stop();
    m_token_retry->stop();
    m_list_watch->stop();
    m_broker_wait->stop();
    if (m_device_loader)
        m_device_loader->stop();
    // Each is stopped even when the one before failed.
    try {
        // The broker goes first, so the source of live data is closed before the history that
        // stores it.
        if (m_mqtt_client)
            m_mqtt_client->disconnect_from_broker();
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("断开MQTT连接失败: ") + qs(e.what()));
    }
    try {
        if (m_data_manager)
            m_data_manager->stop();
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("停止数据存储失败: ") + qs(e.what()));
    }
}
