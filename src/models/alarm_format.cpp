#include "alarm_format.h"

#include "models/device_enums.h"
#include "models/json_value.h"

#include <charconv>

QString category_of_alarm_type(const QString &alarm_type)
{
    const auto type = alarm_type_from_value(alarm_type);
    return type ? value_of(category_of(*type)) : QStringLiteral("unknown");
}

namespace {

QString wave_text(const Json &value)
{
    const auto wave = json_value::to_double(value);
    if (!wave)
        return QStringLiteral("未知");
    if (*wave <= 0.1)
        return QStringLiteral("暂停");
    if (*wave < 0.7)
        return QStringLiteral("呼吸中");
    if (*wave < 1.1)
        return QStringLiteral("晃动");
    return QStringLiteral("运动中");
}

QString temp_text(const Json &value)
{
    const auto temp = json_value::to_double(value);
    if (!temp)
        return json_value::plain_text(value);
    // Exact decimal rounding of the binary value, as printf's "%.1f" does.
    char buffer[400];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *temp, std::chars_format::fixed, 1);
    if (ec != std::errc())
        return json_value::plain_text(value);
    return QString::fromLatin1(buffer, end - buffer) + QStringLiteral("°C");
}

QString rr_text(const Json &value)
{
    const auto rr = json_value::to_int(value);
    if (!rr)
        return json_value::plain_text(value);
    return QString::number(*rr) + QStringLiteral("/min");
}

QString posture_text(const Json &value)
{
    if (!value.is_string())
        return json_value::plain_text(value);
    const QString text = QString::fromStdString(value.get_ref<const std::string &>());
    const auto posture = posture_from_value(text);
    return posture ? posture_display_name(*posture) : text;
}

} // namespace

QString format_metric_value(const QString &metric, const Json &value)
{
    if (metric == u"posture")
        return posture_text(value);
    if (metric == u"wave")
        return wave_text(value);
    if (metric == u"temp")
        return temp_text(value);
    if (metric == u"rr")
        return rr_text(value);
    if (metric == u"choking")
        return QStringLiteral("疑似呛奶/呼吸异常");
    if (metric == u"intense_activity")
        return QStringLiteral("激烈活动/睡醒");
    if (metric == u"battery_level") {
        if (const auto level = json_value::to_int(value))
            return QString::number(*level) + u'%';
    }
    return json_value::plain_text(value);
}
