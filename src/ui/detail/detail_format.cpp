/*
 * Turns codes, readings and colour names into the texts, colours and axis numbers that the device
 * detail window shows. Posture codes go through one table to a Chinese name, and the chart axis is
 * then looked up by that name, so the table and the axis order must spell the names alike. Values
 * arrive as JSON and may be of another type than expected; they are then shown as their text
 * instead of being rejected. The functions keep no state besides constant tables built on first
 * use.
 */
#include "ui/detail/detail_format.h"

namespace detail_format {

namespace {

QHash<QString, QString> light_colors()
{
    return {{QStringLiteral("primary"), QStringLiteral("#5B8DEF")},
            {QStringLiteral("secondary"), QStringLiteral("#00D4AA")},
            {QStringLiteral("success"), QStringLiteral("#27C486")},
            {QStringLiteral("warning"), QStringLiteral("#FFAB2B")},
            {QStringLiteral("danger"), QStringLiteral("#FF6B6B")},
            {QStringLiteral("bg_primary"), QStringLiteral("#FFFFFF")},
            {QStringLiteral("bg_secondary"), QStringLiteral("#F8F9FA")},
            {QStringLiteral("bg_card"), QStringLiteral("#FFFFFF")},
            {QStringLiteral("text_primary"), QStringLiteral("#1F2937")},
            {QStringLiteral("text_secondary"), QStringLiteral("#6B7280")},
            {QStringLiteral("text_hint"), QStringLiteral("#9CA3AF")},
            {QStringLiteral("border"), QStringLiteral("#E5E7EB")},
            {QStringLiteral("shadow"), QStringLiteral("rgba(0,0,0,0.08)")},
            // Plain buttons ("关闭"): their text stays readable on them.
            {QStringLiteral("neutral"), QStringLiteral("#6B7280")},
            {QStringLiteral("neutral_hover"), QStringLiteral("#4B5563")},
            {QStringLiteral("neutral_pressed"), QStringLiteral("#374151")},
            {QStringLiteral("text_on_neutral"), QStringLiteral("#FFFFFF")}};
}

// Starts from a copy of the light palette, so both themes have the same keys. The accent colours
// and text_hint are not overridden and stay equal in both; a key added only to light_colors()
// appears here with its light value.
QHash<QString, QString> dark_colors()
{
    QHash<QString, QString> colors = light_colors();
    colors[QStringLiteral("bg_primary")] = QStringLiteral("#1F2937");
    colors[QStringLiteral("bg_secondary")] = QStringLiteral("#111827");
    colors[QStringLiteral("bg_card")] = QStringLiteral("#374151");
    colors[QStringLiteral("text_primary")] = QStringLiteral("#F9FAFB");
    colors[QStringLiteral("text_secondary")] = QStringLiteral("#D1D5DB");
    colors[QStringLiteral("border")] = QStringLiteral("#4B5563");
    colors[QStringLiteral("shadow")] = QStringLiteral("rgba(0,0,0,0.3)");
    colors[QStringLiteral("neutral")] = QStringLiteral("#4B5563");
    colors[QStringLiteral("neutral_hover")] = QStringLiteral("#6B7280");
    colors[QStringLiteral("neutral_pressed")] = QStringLiteral("#374151");
    colors[QStringLiteral("text_on_neutral")] = QStringLiteral("#F9FAFB");
    return colors;
}

// Some names here, such as "坐", "哭闹" and "未知", are missing from posture_order(), so their codes
// have a text but no place on the chart axis.
const QHash<QString, QString> &posture_table()
{
    static const QHash<QString, QString> table = {
        {QStringLiteral("POS_FLAT"), QStringLiteral("平躺")},     {QStringLiteral("POS_LEFT"), QStringLiteral("左侧卧")},
        {QStringLiteral("POS_RIGHT"), QStringLiteral("右侧卧")},  {QStringLiteral("POS_LIEDOWN"), QStringLiteral("趴睡")},
        {QStringLiteral("POS_STAND"), QStringLiteral("站立")},    {QStringLiteral("POS_HANDSTAND"), QStringLiteral("倒立")},
        {QStringLiteral("POS_SIT"), QStringLiteral("坐")},        {QStringLiteral("CRAWL"), QStringLiteral("爬行")},
        {QStringLiteral("WALK"), QStringLiteral("行走")},         {QStringLiteral("CRY"), QStringLiteral("哭闹")},
        {QStringLiteral("CRYING"), QStringLiteral("大哭")},       {QStringLiteral("UNKNOWN"), QStringLiteral("未知")}};
    return table;
}

// Plain text of a JSON value: a string as it stands, anything else as JSON.
QString text_of(const Json &value)
{
    // dump() would put quotation marks around a string, so strings are taken out directly.
    return value.is_string() ? jsonutil::qs(value.get<std::string>()) : jsonutil::qs(value.dump());
}

} // namespace

const QHash<QString, QString> &modern_colors(const QString &theme)
{
    // Both palettes are function statics, so the returned reference stays valid after the call and
    // nothing is rebuilt on later calls.
    static const QHash<QString, QString> light = light_colors();
    static const QHash<QString, QString> dark = dark_colors();
    return theme == QLatin1String("dark") ? dark : light;
}

QString posture_name(const QString &code)
{
    return posture_table().value(code, QStringLiteral("未知"));
}

const QStringList &posture_order()
{
    // Position decides the axis value, so inserting or moving a name shifts the values of its
    // neighbours.
    static const QStringList order = {QStringLiteral("倒立"), QStringLiteral("行走"), QStringLiteral("爬行"),
                                      QStringLiteral("站立"), QStringLiteral("趴睡"), QStringLiteral("平躺"),
                                      QStringLiteral("右侧卧"), QStringLiteral("左侧卧")};
    return order;
}

std::optional<int> posture_axis_value(const QString &name)
{
    // With eight names, "倒立" at index 0 gives 8 - 1 - 0 = 7 and "左侧卧" at index 7 gives 0.
    const qsizetype index = posture_order().indexOf(name);
    if (index < 0)
        return std::nullopt;
    // The axis runs bottom to top, the order top to bottom.
    return static_cast<int>(posture_order().size() - 1 - index);
}

std::optional<int> posture_axis_value_of(const Json &value)
{
    if (value.is_string()) {
        const QString text = jsonutil::qs(value.get<std::string>());
        // The text itself is the fallback, so an entry that already holds a name works too:
        // "POS_FLAT" and "平躺" both give 2. "POS_SIT" becomes "坐", which is off the axis, and gives
        // nullopt.
        return posture_axis_value(posture_table().value(text, text));
    }
    if (value.is_null())
        return std::nullopt;
    // A number or other value is matched by its JSON text; 3 becomes "3", which is no posture
    // name, so the result is nullopt.
    return posture_axis_value(text_of(value));
}

QString wave_text(const Json &wave)
{
    if (!wave.is_number())
        return text_of(wave);
    // The tests run upwards, each relying on the one before. The first limit is inclusive and the
    // others are not: 0.1 is "暂停", 0.7 already "晃动" and 1.1 already "运动中".
    const double v = wave.get<double>();
    if (v <= 0.1)
        return QStringLiteral("暂停");
    if (v < 0.7)
        return QStringLiteral("呼吸中");
    if (v < 1.1)
        return QStringLiteral("晃动");
    return QStringLiteral("运动中");
}

QString snapshot_line(const Json &health)
{
    if (!health.is_object())
        return {};
    // Each part is added only when its key exists and is not null. contains() has to come first,
    // because a lookup in a const object cannot create a missing key. With no part left the join
    // gives an empty string.
    QStringList parts;
    if (health.contains("posture") && !health["posture"].is_null()) {
        const Json &posture = health["posture"];
        const QString code = text_of(posture);
        // An unknown code is shown as it stands, unlike in posture_name(), which would turn it
        // into "未知".
        parts << QStringLiteral("姿态: ") + posture_table().value(code, code);
    }
    if (health.contains("temperature") && !health["temperature"].is_null()) {
        const Json &t = health["temperature"];
        // Numbers get one decimal, so 36.84 reads "36.8°C"; a value of another type keeps its own
        // text but still gets the unit.
        parts << QStringLiteral("体温: ") + (t.is_number() ? QString::number(t.get<double>(), 'f', 1) : text_of(t))
                     + QStringLiteral("°C");
    }
    if (health.contains("breathing_rate") && !health["breathing_rate"].is_null()) {
        const Json &r = health["breathing_rate"];
        // The cast cuts off the fraction and does not round: 18.9 is shown as 18.
        parts << QStringLiteral("呼吸率: ")
                     + (r.is_number() ? QString::number(static_cast<long long>(r.get<double>())) : text_of(r))
                     + QStringLiteral("次/分");
    }
    if (health.contains("breathing_wave") && !health["breathing_wave"].is_null())
        parts << QStringLiteral("呼吸图谱: ") + wave_text(health["breathing_wave"]);
    return parts.join(QStringLiteral(" | "));
}

QString short_id(const std::optional<QString> &event_id)
{
    // A missing identifier gives "ID: ...", and one shorter than eight characters is shown whole,
    // still followed by the dots.
    return QStringLiteral("ID: ") + event_id.value_or(QString()).left(8) + QStringLiteral("...");
}

QString action_text(const QString &action)
{
    if (action == QLatin1String("ignored"))
        return QStringLiteral("已忽略");
    if (action == QLatin1String("added_to_todo"))
        return QStringLiteral("加入待办");
    if (action == QLatin1String("resolved"))
        return QStringLiteral("已办理");
    if (action == QLatin1String("paused"))
        return QStringLiteral("暂停声音");
    if (action == QLatin1String("acknowledged"))
        return QStringLiteral("确认已恢复");
    // An action without a translation is shown by its raw name, so a new one stays visible in the
    // log.
    return action;
}

int hour_label_step(double plot_width, int label_width)
{
    // The steps must stay in ascending order, since the first that fits is returned. For a plot
    // 600 wide and labels of 60, step 1 leaves 25 per gap, step 2 leaves 50 and step 3 leaves 75,
    // so the result is 3.
    for (const int step : {1, 2, 3, 4, 6, 8, 12}) {
        // Labels stand on their hours: 24 / step gaps between 24 / step + 1 labels.
        if (plot_width / (24.0 / step) >= label_width)
            return step;
    }
    // Even 12 hours is too narrow, as with a plot of width 0 and a positive label width; only the
    // labels at both ends of the day remain.
    return 24;
}

} // namespace detail_format
