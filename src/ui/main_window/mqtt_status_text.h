#pragma once

#include <QString>

// What the status bar tells the nurse about the broker link. The client's
// messages carry technical detail ("MQTT连接异常: [Errno 111] Connection
// refused"); that stays in the log, where the client writes it, and the nurse
// reads what happened in plain Chinese.
namespace mqtt_status_text {

// The nurse's text for one connection_error message of the MQTT client.
// slow_retry_notice: the client's slow_retry_notice(), "每30秒重试连接".
QString for_error(const QString &client_message, const QString &slow_retry_notice);

// An established link went away and the client is connecting again.
QString lost();

} // namespace mqtt_status_text
