/*
 * Turns metric values and a device record's alarms into the text shown to the user.
 * format_metric_value picks a formatter by metric name, and values that do not convert mostly fall
 * back to their plain text. alarm_line_of condenses a record's shown alarms into one line about
 * the first of them, worded by whether it is latched, paused or active.
 */
#include "alarm_format.h"

#include "models/device_data.h"
#include "models/device_enums.h"
#include "utils/clock.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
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
    // The bounds are tested in rising order, so each test relies on the ones before: 0.1 is still
    // a pause, 0.7 already counts as shaking and 1.1 as movement.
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
    // Fixed notation of the largest double takes 309 digits before the point, so the buffer holds
    // any value with its sign and one decimal.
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
    // A level that is not an integer leaves this block and ends as plain text below.
    if (metric == u"battery_level") {
        if (const auto level = json_value::to_int(value))
            return QString::number(*level) + u'%';
    }
    return json_value::plain_text(value);
}

AlarmLine alarm_line_of(const DeviceData &record)
{
    AlarmLine line;
    const std::vector<AlarmType> shown = record.shown_alarms();
    if (shown.empty())
        return line;
    // The order of shown_alarms() decides which alarm the line names; the rest are only counted,
    // so three shown alarms end the text with " +2".
    const AlarmType type = shown.front();
    const AlarmCondition &c = record.alarm_condition(type);
    line.type = type;
    line.priority = priority_of(type);
    line.others = static_cast<int>(shown.size()) - 1;
    line.latched = c.latched;
    line.paused = record.is_alarm_paused(type);
    // Latched wins over paused: an alarm that is both shows its recovery time, not the countdown.
    // c.ended is in seconds, hence the factor for milliseconds.
    if (line.latched) {
        line.text = alarm_short_name(type) + QStringLiteral(" 已恢复 ")
                    + QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(c.ended * 1000.0)).toString(QStringLiteral("HH:mm:ss"));
    } else if (line.paused) {
        // Rounded up, so 89.2 s left reads 1:30 and 0:00 appears only once the pause has run out;
        // max() covers a pause ending after the check above. The deadline is on the steady clock,
        // so it must be compared with that clock alone.
        const int left = std::max(0, static_cast<int>(std::ceil(*c.paused_until_steady - clock_source::steady())));
        line.text = QStringLiteral("%1 已静音 %2:%3")
                        .arg(alarm_short_name(type))
                        .arg(left / 60)
                        .arg(left % 60, 2, 10, QLatin1Char('0'));
    } else {
        line.text = alarm_message_of(type);
    }
    if (line.others > 0)
        line.text += QStringLiteral(" +%1").arg(line.others);
    return line;
}

QString alarm_short_name(AlarmType type)
{
    QString text = alarm_message_of(type);
    // Only a closing "警告" is cut, its two characters; other messages stay whole.
    if (text.endsWith(QStringLiteral("警告")))
        text.chop(2);
    return text;
}
