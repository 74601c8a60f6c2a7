/*
 * Turns one connection error from the MQTT client into a status bar text. for_error trims the
 * message and tries whole-message matches, then prefixes; a socket error goes on to for_errno by
 * its number, and a resolver error is recognised by is_lookup_failure. A message that fits nothing
 * gets a general text, so unknown client wording is not shown raw.
 */
#include "ui/main_window/mqtt_status_text.h"

#include <QRegularExpression>
#include <QStringList>

#include <cerrno>
#include <netdb.h>

namespace mqtt_status_text {

namespace {

const QString RETRYING = QStringLiteral("，正在重试");

QString for_errno(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return QStringLiteral("消息服务器连接被拒绝") + RETRYING;
    case ETIMEDOUT:
        return QStringLiteral("消息服务器连接超时") + RETRYING;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
        return QStringLiteral("网络不通，无法连接消息服务器") + RETRYING;
    case ECONNRESET:
    case EPIPE:
        return QStringLiteral("消息服务器断开了连接") + RETRYING;
    default:
        return QStringLiteral("无法连接消息服务器") + RETRYING;
    }
}

// The resolver's own reasons, as the client passes them on.
bool is_lookup_failure(const QString &reason)
{
    if (reason == QLatin1String("Lookup error."))
        return true;
    // The texts come from the running system's own gai_strerror, in its local encoding, so a
    // translated message can match as well.
    for (const int code : {EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_SERVICE})
        if (reason == QString::fromLocal8Bit(::gai_strerror(code)))
            return true;
    return false;
}

} // namespace

QString for_error(const QString &client_message, const QString &slow_retry_notice)
{
    const QString message = client_message.trimmed();
    // Without the empty check, an empty notice would match an empty message and the text would end
    // in a bare comma.
    if (!slow_retry_notice.isEmpty() && message == slow_retry_notice)
        return QStringLiteral("消息服务器仍未连接，") + slow_retry_notice;
    if (message == QStringLiteral("达到最大重连次数，连接失败"))
        return QStringLiteral("消息服务器多次连接失败");
    // The broker answered and refused the login.
    if (message == QStringLiteral("用户名或密码错误") || message == QStringLiteral("未授权"))
        return QStringLiteral("消息服务器拒绝登录：用户名或密码错误") + RETRYING;
    if (message == QStringLiteral("协议版本不正确") || message == QStringLiteral("客户端ID无效")
        || message == QStringLiteral("服务器不可用"))
        return QStringLiteral("消息服务器拒绝连接：") + message + RETRYING;
    // Only the prefix is compared, so the error code that follows is dropped.
    if (message.startsWith(QStringLiteral("连接失败，错误码")))
        return QStringLiteral("消息服务器拒绝连接") + RETRYING;
    // The library would not even start the attempt.
    if (message.startsWith(QStringLiteral("MQTT连接失败")))
        return QStringLiteral("无法连接消息服务器") + RETRYING;
    // No answer at all: the socket's or the resolver's reason.
    const QString prefix = QStringLiteral("MQTT连接异常: ");
    if (message.startsWith(prefix)) {
        // "MQTT连接异常: [Errno 111] Connection refused" leaves "[Errno 111] Connection refused"; the
        // pattern captures 111, which is ECONNREFUSED on Linux.
        const QString reason = message.mid(prefix.size()).trimmed();
        static const QRegularExpression errno_form(QStringLiteral(R"(^\[Errno (\d+)\])"));
        const QRegularExpressionMatch m = errno_form.match(reason);
        // Digits too large for an int convert to 0, which ends in the default text of for_errno.
        if (m.hasMatch())
            return for_errno(m.captured(1).toInt());
        if (is_lookup_failure(reason))
            return QStringLiteral("找不到消息服务器的地址") + RETRYING;
        return QStringLiteral("无法连接消息服务器") + RETRYING;
    }
    return QStringLiteral("消息服务器连接异常") + RETRYING;
}

QString lost()
{
    return QStringLiteral("与消息服务器的连接已断开，正在重新连接");
}

} // namespace mqtt_status_text
