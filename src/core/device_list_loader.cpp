/*
 * Fetches the branch information and then the device list, and turns the answers into signals.
 * load() starts the chain, _on_branch_info continues it, and _on_devices ends it by publishing the
 * list or reporting the failure. After a failure that may be retried, a timer runs _check_retry
 * until the due time calls load() again. load() and both result handlers check m_stopped, which
 * nothing here resets, so a stopped loader stays stopped.
 */
#include "core/device_list_loader.h"

#include "core/api_call.h"
#include "core/api_client.h"
#include "utils/clock.h"
#include "utils/logging.h"

#include <QTimer>

namespace {

// Fixed text when the answer has no "error" key; an error that is no string is shown as its JSON
// text, so {"error":{"code":5}} gives {"code":5}.
QString error_text(const Json &value)
{
    if (!value.is_object() || !value.contains("error"))
        return QStringLiteral("获取设备列表失败");
    const Json &error = value["error"];
    return error.is_string() ? jsonutil::qs(error.get<std::string>()) : jsonutil::qs(error.dump());
}

} // namespace

DeviceListLoader::DeviceListLoader(const APIClient &client, QObject *parent)
    : QObject(parent)
    , m_client(client)
    , m_retry_tick(new QTimer(this))
{
    m_retry_tick->setObjectName(QStringLiteral("device_list_retry_tick"));
    m_retry_tick->setInterval(RETRY_TICK_MS);
    connect(m_retry_tick, &QTimer::timeout, this, &DeviceListLoader::_check_retry);
}

DeviceListLoader::~DeviceListLoader() = default;

double DeviceListLoader::retry_due_in() const
{
    return m_retry_due < 0 ? -1.0 : m_retry_due - clock_source::steady();
}

void DeviceListLoader::stop()
{
    m_stopped = true;
    m_retry_due = -1;
    m_retry_tick->stop();
}

void DeviceListLoader::load()
{
    if (m_stopped)
        return;
    // Requests during a running load only set a flag, so several of them end in one further load,
    // started by _on_devices.
    if (m_loading) {
        m_reload_wanted = true;
        return;
    }
    m_loading = true;
    m_retry_due = -1;
    m_retry_tick->stop();
    run_api_call(endpoint_of(m_client), this, [](APIClient &client) { return client.get_branch_info(); },
                 [this](const ApiCallResult &result) { _on_branch_info(result); });
}

void DeviceListLoader::_relay(const ApiCallResult &result)
{
    if (result.token_expired)
        emit token_expired();
    if (!result.network_error.isEmpty())
        emit network_error(result.network_error);
}

void DeviceListLoader::_on_branch_info(const ApiCallResult &result)
{
    if (m_stopped)
        return;
    _relay(result);
    // A failed branch call is not announced by this signal and does not end the chain: the device
    // list is asked for either way.
    if (result.value.is_object() && !result.value.contains("error"))
        emit branch_info_loaded(result.value);
    // The token is read again: a sign-in may have renewed it meanwhile.
    run_api_call(endpoint_of(m_client), this, [](APIClient &client) { return client.fetch_devices(); },
                 [this](const ApiCallResult &devices) { _on_devices(devices); });
}

void DeviceListLoader::_on_devices(const ApiCallResult &result)
{
    // Cleared before the signals below, so a slot that calls load() starts one at once instead of
    // having it noted for later.
    m_loading = false;
    if (m_stopped)
        return;
    _relay(result);
    const Json &answer = result.value;
    if (answer.is_object() && answer.contains("devices") && answer["devices"].is_array()) {
        m_failed = false;
        m_last_failure.clear();
        QString notice;
        const Json total = answer.value("total", Json(0));
        // With a total of 250 and 200 entries the notice names both numbers. A missing total
        // becomes a signed 0, which fails the unsigned test and leaves the notice empty.
        if (total.is_number_unsigned() && total.get<std::size_t>() > answer["devices"].size())
            notice = QStringLiteral("设备列表共%1台，超过上限，仅显示前%2台")
                         .arg(total.get<std::size_t>())
                         .arg(answer["devices"].size());
        emit rest_reachability_changed(true, QString());
        emit devices_loaded(answer["devices"], notice);
    } else {
        m_failed = true;
        m_last_failure = error_text(answer);
        if (!result.token_expired) {
            m_retry_due = clock_source::steady() + RETRY_SECONDS;
            m_retry_tick->start();
            qCWarning(lcApi).noquote() << QStringLiteral("设备列表获取失败，%1秒后重试").arg(RETRY_SECONDS);
        }
        emit rest_reachability_changed(false, m_last_failure);
        emit devices_failed(m_last_failure);
    }
    // m_stopped is tested again because a slot of the signals above may have called stop(). After
    // a failure this load() also cancels the retry just scheduled.
    if (m_reload_wanted && !m_stopped) {
        m_reload_wanted = false;
        load();
    }
}

void DeviceListLoader::_check_retry()
{
    // Nothing to wait for: the tick ends here, and the next failed list starts it again.
    if (m_retry_due < 0 || m_loading) {
        m_retry_tick->stop();
        return;
    }
    if (clock_source::steady() >= m_retry_due)
        load();
}
