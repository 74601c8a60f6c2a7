// The card's refresh: header, link status, the four metric tiles, the
// connection marker and the alarm line, all read from the record.
#include "ui/card/device_card.h"

#include "models/alarm_format.h"

#include "models/device_data.h"
#include "ui/card/card_label.h"
#include "ui/card/eliding_label.h"
#include "utils/clock.h"
#include "utils/json.h"

#include <QDateTime>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Style sheets are parsed on every set; skip the ones that did not change.
void set_sheet(QWidget *widget, const QString &sheet)
{
    if (widget->styleSheet() != sheet)
        widget->setStyleSheet(sheet);
}

void style_text(QLabel *label, const QString &color, const QString &sheet)
{
    set_sheet(label, sheet);
    if (auto *text = qobject_cast<CardLabel *>(label))
        text->set_text_color(color);
}

void set_text(QLabel *label, const QString &text)
{
    if (label->text() != text)
        label->setText(text);
}

// The sheet carries the font and the box; the colour is painted by the label
// itself, so a theme switch recolours without a new sheet.
QString text_sheet(const char *weight, int point_size, const QString &family = QString())
{
    QString sheet = QStringLiteral("font-weight: %1; font-size: %2pt; background: transparent; border: none;")
                        .arg(QLatin1String(weight))
                        .arg(point_size);
    if (!family.isEmpty())
        sheet += QStringLiteral(" font-family: '%1';").arg(family);
    return sheet;
}

QString posture_text(PostureType posture)
{
    switch (posture) {
    case PostureType::POS_FLAT: return QStringLiteral("平躺");
    case PostureType::POS_LEFT: return QStringLiteral("左侧");
    case PostureType::POS_RIGHT: return QStringLiteral("右侧");
    case PostureType::POS_LIEDOWN: return QStringLiteral("趴睡");
    case PostureType::POS_STAND: return QStringLiteral("站立");
    case PostureType::POS_HANDSTAND: return QStringLiteral("倒立");
    case PostureType::POS_SIT: return QStringLiteral("坐");
    case PostureType::CRAWL: return QStringLiteral("爬行");
    case PostureType::WALK: return QStringLiteral("行走");
    case PostureType::CRY: return QStringLiteral("哭闹");
    case PostureType::CRYING: return QStringLiteral("大哭");
    case PostureType::UNKNOWN: break;
    }
    return QStringLiteral("未知");
}

bool setting_flag(const Json &settings, const char *key, bool fallback)
{
    if (!settings.is_object() || !settings.contains(key))
        return fallback;
    const Json &value = settings[key];
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0.0;
    return fallback;
}

QString threshold_text(const Json &settings)
{
    if (settings.is_object() && settings.contains("breathing_pause_seconds")) {
        const Json &value = settings["breathing_pause_seconds"];
        if (value.is_number()) {
            const double seconds = value.get<double>();
            if (std::isfinite(seconds))
                return seconds == std::floor(seconds) ? QString::number(static_cast<long long>(seconds))
                                                      : QString::number(seconds);
        }
        if (value.is_string())
            return jsonutil::qs(value.get<std::string>());
    }
    return QStringLiteral("15");
}

bool is_online(const DeviceData &record)
{
    return record.status == DeviceStatus::ONLINE;
}

} // namespace

QString DeviceCard::_truncate_baby_name(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("未命名");
    QString out;
    int width = 0;
    for (const QChar ch : name) {
        const int w = (ch.unicode() >= 0x4E00 && ch.unicode() <= 0x9FFF) ? 2 : 1;
        if (width + w > 16)
            break;
        width += w;
        out.append(ch);
    }
    return out;
}

void DeviceCard::update_display()
{
    const QString theme = current_theme();
    _apply_card_sheet(theme);

    set_text(m_room_label, device_data.room_number.isEmpty() ? QStringLiteral("未设置") : device_data.room_number);
    // Cut by the width budget or by the label: "…" says so, the tooltip has it all.
    const QString name = _truncate_baby_name(device_data.baby_name);
    const bool cut = !device_data.baby_name.isEmpty() && name != device_data.baby_name;
    m_baby_name_label->set_full_text(cut ? name + QStringLiteral("…") : name,
                                     device_data.baby_name.isEmpty() ? QString() : device_data.baby_name);
    _update_header_styles(theme);

    _update_link_status(theme);
    _update_posture_tile(theme);
    _update_temperature_tile(theme);
    _update_breathing_status_tile(theme);
    _update_breathing_rate_tile(theme);
    style_text(m_device_id_label, theme_color(QStringLiteral("TEXT_SECONDARY"), theme),
               text_sheet("normal", m_sizes.bottom_pt > 0 ? m_sizes.bottom_pt : 7));
    _update_connection_group();
    _update_stale_footer(theme);
    update_alarm_display();
}

void DeviceCard::_update_header_styles(const QString &theme)
{
    const int points = m_sizes.header_pt > 0 ? m_sizes.header_pt : DeviceCardSizes::for_height(height()).header_pt;
    style_text(m_baby_name_label, QLatin1String(is_online(device_data) ? BABY_NAME_ONLINE : INACTIVE_COLOR),
               QStringLiteral("background: transparent; border: none; font-weight: bold; font-size: %1pt;")
                   .arg(points));

    QString room = QStringLiteral("border: none; font-weight: bold; font-size: %1pt;").arg(points);
    room += device_data.is_special_care
                ? QStringLiteral(" background: rgba(16, 200, 191, 31); border-radius: 8px; padding: 2px 8px;")
                : QStringLiteral(" background: transparent; padding: 0px;");
    const QString family = get_oswald_font_family();
    if (!family.isEmpty())
        room += QStringLiteral(" font-family: '%1';").arg(family);
    style_text(m_room_label, theme == QLatin1String("dark") ? QStringLiteral("#FFFFFF") : QStringLiteral("#585858"),
               room);
    style_text(m_divider, theme_color(QStringLiteral("TEXT_SECONDARY"), theme), text_sheet("normal", points));
}

void DeviceCard::_update_link_status(const QString &theme)
{
    const bool visible = is_online(device_data) && device_data.has_status_payload();
    for (QWidget *w : {static_cast<QWidget *>(m_bluetooth_icon), static_cast<QWidget *>(m_signal_label),
                       static_cast<QWidget *>(m_battery_icon), static_cast<QWidget *>(m_battery_label)})
        w->setVisible(visible);
    m_link_group->setVisible(visible);
    if (!visible)
        return;

    const QString small = text_sheet("normal", 7);
    const QString secondary = theme_color(QStringLiteral("TEXT_SECONDARY"), theme);
    style_text(m_signal_label, secondary, small);
    style_text(m_battery_label, secondary, small);
    set_text(m_signal_label, QStringLiteral("%1%").arg(device_data.get_signal_percent()));
    set_text(m_battery_label, QStringLiteral("%1%").arg(device_data.battery_level));

    const int level = device_data.get_signal_strength_level();
    const QString signal_role = level >= 3   ? QStringLiteral("SUCCESS")
                                : level == 2 ? QStringLiteral("TEXT_NORMAL")
                                : level == 1 ? QStringLiteral("WARNING")
                                             : QStringLiteral("ERROR");
    const int battery = device_data.battery_level;
    const QString battery_role = battery > 60   ? QStringLiteral("SUCCESS")
                                 : battery > 20 ? QStringLiteral("WARNING")
                                                : QStringLiteral("ERROR");
    const QString signal_color = theme_color(signal_role, theme);
    const QString battery_color = theme_color(battery_role, theme);
    const QString clear = QStringLiteral("background: transparent; border: none;");
    style_text(m_bluetooth_icon, signal_color, clear);
    style_text(m_battery_icon, battery_color, clear);
    // The level colours go to the labels' foreground; the drawings keep their
    // own colours.
    _set_icon(m_battery_icon, QStringLiteral("battery.svg"));
}

void DeviceCard::_style_value(QLabel *label, const QString &color, const char *weight, bool numeral)
{
    style_text(label, color,
               text_sheet(weight, _fitted_value_pt(label, numeral, qstrcmp(weight, "bold") == 0),
                          numeral ? get_oswald_font_family() : QString()));
}

int DeviceCard::_fitted_value_pt(const QLabel *label, bool numeral, bool bold) const
{
    // Narrow tiles would cut a centred reading on both sides ("36.6°C" read as
    // "6.6°"), so a value that does not fit its tile gets a smaller font.
    const int nominal = m_sizes.metric_value_pt > 0 ? m_sizes.metric_value_pt : 10;
    const QMargins outer = m_layout->contentsMargins();
    const QMargins pad = m_sizes.tile_padding;
    int available = (width() - outer.left() - outer.right() - 3 * m_sizes.metric_spacing) / 4 - pad.left() - pad.right();
    if (label == m_posture.value && !m_sleep_icon->isHidden())
        available -= m_sleep_icon->width() + 2;
    if (available <= 0)
        return nominal;
    QFont font = numeral ? get_oswald_font(nominal) : QFont();
    font.setWeight(bold ? QFont::Bold : QFont::Medium);
    for (int points = nominal; points > MIN_VALUE_PT; --points) {
        font.setPointSize(points);
        if (QFontMetrics(font).horizontalAdvance(label->text()) <= available)
            return points;
    }
    return MIN_VALUE_PT;
}

void DeviceCard::_show_placeholder(const MetricTile &tile, const QString &theme)
{
    set_text(tile.value, QStringLiteral("--"));
    _style_value(tile.value, theme_color(QStringLiteral("TEXT_NORMAL"), theme),
                 tile.value == m_temp.value ? "bold" : "500", tile.value == m_temp.value || tile.value == m_rr.value);
    _set_icon(tile.icon, QString::fromLatin1(tile.icon_file),
              QString::fromLatin1(is_online(device_data) ? ACTIVE_COLOR : INACTIVE_COLOR));
}

void DeviceCard::_color_tile(const MetricTile &tile, const QString &theme, bool alarm, const char *weight,
                             bool numeral)
{
    QString text_color;
    QString icon_color;
    if (!is_online(device_data)) {
        text_color = icon_color = QString::fromLatin1(INACTIVE_COLOR);
    } else if (is_stale()) {
        // A frozen value must not be read as current, not even a red one.
        text_color = QString::fromLatin1(INACTIVE_COLOR);
        icon_color = alarm ? QString::fromLatin1(ALARM_COLOR) : QString::fromLatin1(INACTIVE_COLOR);
    } else if (alarm) {
        text_color = icon_color = QString::fromLatin1(ALARM_COLOR);
    } else {
        text_color = theme == QLatin1String("dark") ? theme_color(QStringLiteral("TEXT_NORMAL"), theme)
                                                    : QString::fromLatin1(NEUTRAL_VALUE_LIGHT);
        icon_color = QString::fromLatin1(ACTIVE_COLOR);
    }
    _style_value(tile.value, text_color, weight, numeral);
    _set_icon(tile.icon, QString::fromLatin1(tile.icon_file), icon_color);
}

void DeviceCard::_update_sleep_icon()
{
    const bool known = is_online(device_data) && device_data.has_received_data(QStringLiteral("sleep"));
    if (known && device_data.sleep_status == SleepStatus::SLEEP) {
        _set_icon(m_sleep_icon, QStringLiteral("normal_stu_sleep.svg"), QString::fromLatin1(ACTIVE_COLOR));
        m_sleep_icon->show();
    } else if (known && device_data.sleep_status == SleepStatus::UNWORN) {
        _set_icon(m_sleep_icon, QStringLiteral("normal_stu_unware.svg"), QString::fromLatin1(ACTIVE_COLOR));
        m_sleep_icon->show();
    } else {
        m_sleep_icon->hide();
    }
}

void DeviceCard::_update_posture_tile(const QString &theme)
{
    _update_sleep_icon();
    if (!device_data.has_received_data(QStringLiteral("posture"))) {
        _show_placeholder(m_posture, theme);
        return;
    }
    set_text(m_posture.value, posture_text(device_data.current_posture));
    _color_tile(m_posture, theme,
                device_data.is_posture_alarm_active() || is_handled_ongoing(static_cast<int>(AlarmCategory::POSTURE)),
                "500", false);
}

void DeviceCard::_update_temperature_tile(const QString &theme)
{
    if (!device_data.has_received_data(QStringLiteral("temperature"))) {
        _show_placeholder(m_temp, theme);
        return;
    }
    set_text(m_temp.value, QString::number(device_data.temperature, 'f', 1) + QStringLiteral("°C"));
    _color_tile(m_temp, theme,
                device_data.is_temperature_alarm_active()
                    || is_handled_ongoing(static_cast<int>(AlarmCategory::TEMPERATURE)),
                "bold", true);
}

bool DeviceCard::_low_temperature_gate(const MetricTile &tile, const QString &theme)
{
    if (!device_data.has_received_data(QStringLiteral("temperature")) || device_data.temperature >= 34.0)
        return false;
    set_text(tile.value, tile.value == m_status.value ? QStringLiteral("未启动") : QStringLiteral("--"));
    _style_value(tile.value, theme_color(QStringLiteral("TEXT_SECONDARY"), theme), "500", tile.value == m_rr.value);
    _set_icon(tile.icon, QString::fromLatin1(tile.icon_file),
              QString::fromLatin1(is_online(device_data) ? ACTIVE_COLOR : INACTIVE_COLOR));
    return true;
}

void DeviceCard::_update_breathing_status_tile(const QString &theme)
{
    if (_low_temperature_gate(m_status, theme))
        return;
    if (!device_data.has_received_data(QStringLiteral("breathing_wave"))) {
        _show_placeholder(m_status, theme);
        return;
    }
    const double wave = device_data.breathing_wave;
    if (wave <= 0.1) {
        const int pause = device_data.get_breathing_pause_seconds();
        const Json &settings = device_data.alarm_settings();
        set_text(m_status.value, pause > 0 ? QStringLiteral("%1/%2").arg(pause).arg(threshold_text(settings))
                                           : QStringLiteral("暂停"));
        const bool alarm = setting_flag(settings, "breathing_pause_alarm_enabled", true) &&
                           (device_data.is_breathing_pause_alarm_active()
                            || is_handled_ongoing(static_cast<int>(AlarmCategory::BREATHING_PAUSE)));
        _color_tile(m_status, theme, alarm, "500", false);
        return;
    }
    const int code = static_cast<int>(std::trunc(wave));
    set_text(m_status.value, code == 2   ? QStringLiteral("晃动")
                             : code == 3 ? QStringLiteral("运动")
                                         : QStringLiteral("呼吸"));
    _color_tile(m_status, theme, false, "500", false);
}

void DeviceCard::_update_breathing_rate_tile(const QString &theme)
{
    if (_low_temperature_gate(m_rr, theme))
        return;
    if (!device_data.has_received_data(QStringLiteral("breathing_rate"))) {
        _show_placeholder(m_rr, theme);
        return;
    }
    set_text(m_rr.value, QString::number(device_data.breathing_rate));
    _color_tile(m_rr, theme,
                device_data.is_rapid_breathing_alarm_active()
                    || is_handled_ongoing(static_cast<int>(AlarmCategory::RAPID_BREATHING)),
                "500", true);
}

void DeviceCard::_update_connection_group()
{
    if (is_online(device_data)) {
        m_connection_group->hide();
        return;
    }
    m_connection_group->show();
    set_text(m_connection_label, QStringLiteral("离线"));
    style_text(m_connection_label, QString::fromLatin1(INACTIVE_COLOR),
               text_sheet("500", m_sizes.bottom_pt > 0 ? m_sizes.bottom_pt : 7));
    _set_icon(m_offline_icon, QStringLiteral("dev_offline.svg"), QString::fromLatin1(INACTIVE_COLOR));
}

void DeviceCard::_update_stale_footer(const QString &theme)
{
    m_shown_stale = is_stale();
    if (!m_shown_stale || !m_last_reading_wall) {
        m_stale_label->hide();
        return;
    }
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(*m_last_reading_wall * 1000.0));
    set_text(m_stale_label, QStringLiteral("数据更新于 ") + at.toString(QStringLiteral("HH:mm:ss")));
    style_text(m_stale_label, theme_color(QStringLiteral("WARNING"), theme),
               text_sheet("500", m_sizes.bottom_pt > 0 ? m_sizes.bottom_pt : 7));
    m_stale_label->show();
}

QString DeviceCard::silence_text() const
{
    const AlarmLine line = alarm_line_of(device_data);
    return line.paused ? line.text : QString();
}

bool DeviceCard::is_handled_ongoing(int category_index) const
{
    for (AlarmType type : device_data.shown_alarms()) {
        if (static_cast<int>(category_of(type)) == category_index && device_data.alarm_condition(type).handled)
            return true;
    }
    return false;
}

void DeviceCard::_update_todo_button()
{
    static const QString pending = QStringLiteral(
        "QPushButton#todo_button { color: #E5A800; border: none; border-radius: 8px; padding: 0px 10px;"
        " min-height: 0px; background: qlineargradient(x1:0, y1:0, x2:1, y2:0,"
        " stop:0 rgba(239, 175, 0, 0), stop:1 rgba(239, 175, 0, 31)); }"
        "QPushButton#todo_button:hover { color: #D09800; background: qlineargradient(x1:0, y1:0, x2:1, y2:0,"
        " stop:0 rgba(239, 175, 0, 0), stop:1 rgba(239, 175, 0, 51)); }");
    static const QString idle = QStringLiteral(
        "QPushButton#todo_button { color: #AEAEAE; border: none; border-radius: 11px; padding: 0px 10px;"
        " min-height: 0px; background: transparent; }"
        "QPushButton#todo_button:hover { color: #8F8F8F; background: transparent; }");
    // Never larger than the alarm message beside it.
    const QString font = QStringLiteral("QPushButton#todo_button { font-size: %1pt; padding: 0px %2px; }")
                             .arg(m_sizes.todo_pt > 0 ? m_sizes.todo_pt : 7)
                             .arg(m_sizes.todo_padding);
    set_sheet(m_todo_button, (_pending_count > 0 ? pending : idle) + font);
    m_todo_button->setProperty("pending", _pending_count > 0);
}

bool DeviceCard::alarm_shown(const DeviceData &record)
{
    // Blocked ones too: a block keeps them from being heard, not from being seen.
    for (AlarmType type : record.shown_alarms()) {
        if (!record.alarm_condition(type).handled)
            return true;
    }
    return false;
}

QColor DeviceCard::priority_color(AlarmPriority priority)
{
    switch (priority) {
    case AlarmPriority::HIGH:
        return QColor(QString::fromLatin1(ALARM_COLOR));
    case AlarmPriority::MEDIUM:
        return QColor(QString::fromLatin1(MEDIUM_COLOR));
    case AlarmPriority::LOW:
        break;
    }
    return QColor(QString::fromLatin1(LOW_COLOR));
}

void DeviceCard::update_alarm_display()
{
    _update_todo_button();
    const AlarmLine line = alarm_line_of(device_data);
    const int points = m_sizes.notification_pt > 0 ? m_sizes.notification_pt : DeviceCardFloor::ALARM_PT;
    m_shown_silence = line.paused;
    if (line.type) {
        set_text(m_notification_label, line.text);
        const QString color = priority_color(line.priority).name();
        style_text(m_notification_label, color, text_sheet("bold", points));
        _set_icon(m_alarm_icon, QStringLiteral("alarm1.svg"), color);
        // A paused alarm stays in its colour without flashing; so does every
        // alarm while the station blocks alarms.
        const bool flashing = !line.paused && !device_data.alarm_blocked
                              && info_of(line.priority).flash_half_period_ms > 0;
        _set_alarming(line.priority, flashing);
        return;
    }
    const QString hint = theme_color(QStringLiteral("WARNING"), current_theme());
    if (!is_online(device_data)) {
        set_text(m_notification_label, QStringLiteral("离线"));
        style_text(m_notification_label, hint, text_sheet("bold", points));
        _set_icon(m_alarm_icon, QStringLiteral("alarm1.svg"), hint);
    } else {
        set_text(m_notification_label, QStringLiteral("无警报"));
        style_text(m_notification_label, QString::fromLatin1(INACTIVE_COLOR), text_sheet("500", points));
        _set_icon(m_alarm_icon, QStringLiteral("alarm1.svg"), QString::fromLatin1(INACTIVE_COLOR));
    }
    _clear_alarming();
}
