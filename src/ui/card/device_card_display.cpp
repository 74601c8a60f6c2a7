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
#include <QHash>
#include <QLabel>
#include <QScopeGuard>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Every label of the card is a CardLabel: a colour is a member, a repaint
// only when it changed.
void style_text(QLabel *label, const QColor &color)
{
    // The cast is unchecked, so a plain QLabel passed here would be undefined behaviour. A label
    // newly added to the card has to be created as a CardLabel before it may go through these
    // helpers.
    static_cast<CardLabel *>(label)->set_text_color(color);
}

// For labels whose font depends on state: the tile values switch between numeral and text font,
// the alarm line between its alarm and quiet font.
void style_text(QLabel *label, const QColor &color, const QFont &font)
{
    auto *text = static_cast<CardLabel *>(label);
    text->set_text_font(font);
    text->set_text_color(color);
}

void set_text_button(QPushButton *button, const QString &text)
{
    // The comparison spares an unchanged caption a new layout pass on every refresh; a changed one
    // may need another width, hence updateGeometry().
    if (button->text() != text) {
        button->setText(text);
        button->updateGeometry();
    }
}

// Linear blend per channel: share 0 gives a, share 1 gives b, with rounding to the nearest
// integer. Alpha is not carried over, so the result is opaque.
QColor mix_colour(const QColor &a, const QColor &b, double share)
{
    const auto channel = [share](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * share)); };
    return QColor(channel(a.red(), b.red()), channel(a.green(), b.green()), channel(a.blue(), b.blue()));
}

void set_text(QLabel *label, const QString &text)
{
    // A refresh runs through all labels although few texts differ; equal text is left alone so
    // that it causes no relayout or repaint.
    if (label->text() != text)
        label->setText(text);
}

// A theme role's colour, parsed once: the tables hold strings, a refresh
// wants colours.
QColor theme_qcolor(const QString &role, const QString &theme)
{
    // Entries are keyed like "dark/WARNING" and are not dropped again, so a role's colour has to
    // stay fixed while the program runs. The hash has no lock: call this from the GUI thread only.
    static QHash<QString, QColor> parsed;
    const QString key = theme + QLatin1Char('/') + role;
    const auto it = parsed.constFind(key);
    if (it != parsed.constEnd())
        return *it;
    const QColor colour = CardLabel::parse_color(DeviceCard::theme_color(role, theme));
    parsed.insert(key, colour);
    return colour;
}

QString posture_text(PostureType posture)
{
    // There is no default branch, so the compiler can point out an enumerator added later.
    // UNKNOWN, and a value outside the enumeration, end at the text after the switch.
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
    // The key is looked up only after contains() has confirmed it, because the const lookup cannot
    // create a missing entry. Settings that are no object give the fallback as well.
    if (!settings.is_object() || !settings.contains(key))
        return fallback;
    const Json &value = settings[key];
    if (value.is_boolean())
        return value.get<bool>();
    // Numbers count as flags too: 0 is off, 1 or 0.5 is on. Strings, null and nested values end at
    // the fallback.
    if (value.is_number())
        return value.get<double>() != 0.0;
    return fallback;
}

QString threshold_text(const Json &settings)
{
    // Whole seconds lose their decimals: 20.0 becomes "20", while 12.5 stays "12.5". A string is
    // shown as it was stored. A missing key, a non-finite number or another type gives "15".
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
    // Any status other than ONLINE counts as offline for the whole card.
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
        // Characters from U+4E00 to U+9FFF take two units, others one, out of a budget of 16:
        // eight Chinese characters or sixteen Latin letters fit. The loop stops at the first
        // character that does not fit, even if a narrower one follows: seven Chinese characters
        // and one letter make 15, and a further Chinese character would make 17, so the name ends
        // at 15.
        const int w = (ch.unicode() >= 0x4E00 && ch.unicode() <= 0x9FFF) ? 2 : 1;
        if (width + w > 16)
            break;
        width += w;
        out.append(ch);
    }
    return out;
}

// The full refresh. It may be called at any time, since it derives everything from device_data,
// the theme and the card's own state; the helpers below rely on the order in which they are called
// here.
void DeviceCard::update_display()
{
    const QString theme = current_theme();
    _apply_card_sheet(theme);
    m_refresh_ratio = devicePixelRatioF();
    // The pixel ratio is read once for the whole refresh. The guard puts it back to 0 on every way
    // out, so a non-zero value means that a refresh is running.
    const auto done = qScopeGuard([this] { m_refresh_ratio = 0; });
    // The look first: every text takes its colour from it.
    const Look look = _compute_look(theme);
    // _ink(), _secondary() and the tile helpers read m_mode and m_look, not the local copy. The
    // two must agree, so whoever changes the mode of one has to change the other.
    m_look = look;
    m_mode = look.mode;

    set_text(m_room_label, device_data.room_number.isEmpty() ? QStringLiteral("未设置") : device_data.room_number);
    // Cut by the width budget or by the label: "…" says so, the tooltip has it all.
    const QString name = _truncate_baby_name(device_data.baby_name);
    // An empty name is replaced by a placeholder, which also differs from the stored name. Without
    // the first test the placeholder would be treated as a cut name and get an ellipsis.
    const bool cut = !device_data.baby_name.isEmpty() && name != device_data.baby_name;
    m_baby_name_label->set_full_text(cut ? name + QStringLiteral("…") : name,
                                     device_data.baby_name.isEmpty() ? QString() : device_data.baby_name);
    _update_header_styles(theme);
    _update_detail_button();

    _update_link_status(theme);
    _update_posture_tile(theme);
    _update_temperature_tile(theme);
    _update_breathing_status_tile(theme);
    _update_breathing_rate_tile(theme);
    style_text(m_device_id_label, _secondary());
    _update_connection_group();
    _update_stale_footer(theme);
    _update_todo_button();
    _apply_alarm_line();
    // Has to come last: it compares the alarm flags which the four tile updates have just set.
    _repaint_changed_surfaces();
}

void DeviceCard::_repaint_changed_surfaces()
{
    // The labels repaint what they show themselves; the card's own painting
    // (surface, frame, tiles) only where it changed.
    const std::array<bool, 4> tiles{m_posture.alarm, m_status.alarm, m_temp.alarm, m_rr.alarm};
    const Look &look = m_look;
    // On the first call m_painted is empty and the whole card is painted. The look's type and text
    // are left out of the comparison: they reach the screen through the alarm label, which
    // repaints itself.
    if (!m_painted || m_painted->mode != look.mode || m_painted->priority != look.priority
        || m_painted->frame != look.frame || m_painted->flashing != look.flashing || m_painted->theme != look.theme) {
        m_painted = look;
        // The full repaint covers the tiles too. Recording their flags here keeps the next refresh
        // from painting the same change again.
        m_painted_tiles = tiles;
        update();
        return;
    }
    const std::array<const MetricTile *, 4> all{&m_posture, &m_status, &m_temp, &m_rr};
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (tiles[i] == m_painted_tiles[i])
            continue;
        m_painted_tiles[i] = tiles[i];
        // The frame's rectangle is translated into card coordinates, as update() expects. A tile
        // without a frame has its flag recorded but nothing repainted.
        if (all[i]->frame)
            update(QRect(all[i]->frame->mapTo(this, QPoint(0, 0)), all[i]->frame->size()));
    }
}

// The main text colour for the present mode. On an alarm it follows the priority's surface and
// ignores the theme; in the other modes the theme decides.
QColor DeviceCard::_ink() const
{
    const bool dark = m_sheet_theme == QLatin1String("dark");
    switch (m_mode) {
    case Mode::ALARM:
        return priority_ink(m_look.priority);
    case Mode::OFFLINE:
        return QColor(dark ? "#B5B9BC" : "#5E6366");
    case Mode::PAUSED:
    case Mode::QUIET:
        break;
    }
    return QColor(dark ? "#FFFFFF" : "#585858");
}

QColor DeviceCard::_secondary() const
{
    const bool dark = m_sheet_theme == QLatin1String("dark");
    if (m_mode == Mode::ALARM) {
        // The lightness of the ink tells which way to soften it: white (255) turns into #F4F4F4,
        // the dark ink #1A1A1A (26) into #2E2E2E. The split at 128 lets this follow a change in
        // priority_ink().
        const QColor ink = priority_ink(m_look.priority);
        // The ink, a little softer, still far from the surface.
        return ink.lightness() > 128 ? QColor("#F4F4F4") : QColor("#2E2E2E");
    }
    if (m_mode == Mode::OFFLINE)
        return QColor(dark ? "#9A9EA1" : "#6E7377");
    return theme_qcolor(QStringLiteral("TEXT_SECONDARY"), dark ? QStringLiteral("dark")
                                                                                      : QStringLiteral("light"));
}

void DeviceCard::_update_header_styles(const QString &theme)
{
    QColor name_colour;
    // The alarm test comes before the online test, since the online teal is meant for a calm
    // surface and not for an alarm colour.
    if (m_mode == Mode::ALARM)
        name_colour = _ink();
    else if (is_online(device_data))
        name_colour = QColor(QString::fromLatin1(theme == QLatin1String("dark") ? BABY_NAME_ONLINE : "#1E9E97"));
    else
        name_colour = _secondary();
    // The badge on a coloured surface is the ink's shade, on a calm one the teal tint.
    QColor badge(Qt::transparent);
    // Without special care the badge stays transparent, and the alpha test below then passes 0
    // instead of 8 as the last argument. The tints are faint overlays: alpha 31 of 255 is about 12
    // percent, 46 about 18 and 36 about 14.
    if (device_data.is_special_care) {
        if (m_mode != Mode::ALARM)
            badge = QColor(16, 200, 191, 31);
        else if (priority_ink(m_look.priority).lightness() > 128)
            badge = QColor(255, 255, 255, 46);
        else
            badge = QColor(0, 0, 0, 36);
    }
    static_cast<CardLabel *>(m_room_label)->set_badge(badge, 8, badge.alpha() > 0 ? 8 : 0);
    style_text(m_baby_name_label, name_colour);
    style_text(m_room_label, _ink());
    style_text(m_divider, _secondary());
}

void DeviceCard::_update_detail_button()
{
    const QColor ink = m_mode == Mode::ALARM ? _ink() : QColor(QString::fromLatin1(ACTIVE_COLOR));
    const QColor outline = m_mode == Mode::ALARM ? _ink() : QColor(QString::fromLatin1(ACTIVE_COLOR));
    // Outside an alarm the caption takes a teal chosen per theme, while the outline keeps
    // ACTIVE_COLOR in both. On an alarm caption and outline share the ink.
    m_detail_button->set_colors(m_mode == Mode::ALARM ? ink : QColor(m_sheet_theme == QLatin1String("dark")
                                                                         ? "#5FE0D8"
                                                                         : "#0E8F88"),
                                Qt::transparent, outline);
}

void DeviceCard::_update_link_status(const QString &theme)
{
    // Being online is not enough: until a status payload has arrived there is no signal or battery
    // value to show. When hidden, the labels keep their old texts, which are rewritten before they
    // can be seen again because visibility is decided anew on each refresh.
    const bool visible = is_online(device_data) && device_data.has_status_payload();
    for (QWidget *w : {static_cast<QWidget *>(m_bluetooth_icon), static_cast<QWidget *>(m_signal_label),
                       static_cast<QWidget *>(m_battery_icon), static_cast<QWidget *>(m_battery_label)})
        w->setVisible(visible);
    m_link_group->setVisible(visible);
    if (!visible)
        return;

    const QColor secondary = _secondary();
    style_text(m_signal_label, secondary);
    style_text(m_battery_label, secondary);
    set_text(m_signal_label, QStringLiteral("%1%").arg(device_data.get_signal_percent()));
    set_text(m_battery_label, QStringLiteral("%1%").arg(device_data.battery_level));

    const int level = device_data.get_signal_strength_level();
    // Level 3 and above is good, 2 neutral, 1 a warning, and 0 or less an error.
    const QString signal_role = level >= 3   ? QStringLiteral("SUCCESS")
                                : level == 2 ? QStringLiteral("TEXT_NORMAL")
                                : level == 1 ? QStringLiteral("WARNING")
                                             : QStringLiteral("ERROR");
    const int battery = device_data.battery_level;
    // Both limits belong to the lower band: 61 is SUCCESS, 60 is WARNING, 21 is still WARNING and
    // 20 is ERROR.
    const QString battery_role = battery > 60   ? QStringLiteral("SUCCESS")
                                 : battery > 20 ? QStringLiteral("WARNING")
                                                : QStringLiteral("ERROR");
    // On a coloured surface the level colours would vanish: the ink instead.
    const bool coloured = m_mode == Mode::ALARM;
    style_text(m_bluetooth_icon, coloured ? _ink() : theme_qcolor(signal_role, theme));
    style_text(m_battery_icon, coloured ? _ink() : theme_qcolor(battery_role, theme));
    // The level colours go to the labels' foreground; the drawings keep their
    // own colours.
    _set_icon(m_battery_icon, QStringLiteral("battery.svg"));
}

void DeviceCard::_style_value(QLabel *label, const QColor &color, bool numeral)
{
    style_text(label, color, numeral ? m_numeral_font : m_value_font);
}

void DeviceCard::_show_placeholder(MetricTile &tile, const QString &theme)
{
    set_text(tile.value, QStringLiteral("--"));
    // A tile may have been in alarm on the last refresh. Clearing the flag lets
    // _repaint_changed_surfaces() notice the change and redraw the tile without its alarm look.
    tile.alarm = false;
    const bool coloured = m_mode == Mode::ALARM;
    // Nothing received: "--" in the card's ink, greyed while the device is offline.
    const QColor colour = coloured                   ? _ink()
                          : m_mode == Mode::OFFLINE ? _secondary()
                                                    : theme_qcolor(QStringLiteral("TEXT_NORMAL"), theme);
    // The numeral font goes with the tile, not with the text: the temperature and rate tiles keep
    // it even for "--", so the font does not change when the first reading arrives.
    _style_value(tile.value, colour, tile.value == m_temp.value || tile.value == m_rr.value);
    _set_icon(tile.icon, QString::fromLatin1(tile.icon_file),
              coloured ? _ink().name()
                       : QString::fromLatin1(is_online(device_data) ? ACTIVE_COLOR : INACTIVE_COLOR));
}

// Colours a tile whose value text is already set. The order of the branches is the rule: offline
// beats stale, stale beats alarm, and alarm beats the normal colours. tile.alarm becomes true only
// in the two alarm branches.
void DeviceCard::_color_tile(MetricTile &tile, const QString &theme, std::optional<AlarmPriority> alarm, bool numeral)
{
    QColor text_color;
    QColor icon_color;
    const bool coloured = m_mode == Mode::ALARM;
    tile.alarm = false;
    if (!is_online(device_data)) {
        // An offline device can still have alarms shown, so the mode here may be ALARM or PAUSED
        // as well as OFFLINE. A paused card uses INACTIVE_COLOR, the other two the secondary
        // colour.
        text_color = icon_color = coloured ? _secondary() : QColor(QString::fromLatin1(INACTIVE_COLOR));
        if (m_mode == Mode::OFFLINE)
            text_color = icon_color = _secondary();
    } else if (is_stale()) {
        // A frozen value must not be read as current, not even an alarming one.
        text_color = coloured ? _secondary() : QColor(QString::fromLatin1(INACTIVE_COLOR));
        // The icon alone still hints at the alarm behind a stale value: the number is greyed and
        // tile.alarm stays false, so the tile is not drawn as alarming.
        icon_color = alarm ? (coloured ? _ink() : calm_ink(*alarm, theme)) : text_color;
    } else if (alarm && coloured) {
        // Inverted: the ink as the tile, the surface's colour as the text.
        tile.alarm = true;
        // The card's priority is used, not the tile's own, because the text has to match the
        // surface around the tile. A medium alarm on a card coloured for a high one is therefore
        // written in the high colour.
        text_color = icon_color = priority_color(m_look.priority);
    } else if (alarm) {
        tile.alarm = true;
        // The card itself is not coloured, as when all shown alarms are paused. Here the tile's
        // own priority picks the colour.
        text_color = icon_color = calm_ink(*alarm, theme);
    } else if (coloured) {
        text_color = icon_color = _ink();
    } else {
        text_color = theme == QLatin1String("dark")
                         ? theme_qcolor(QStringLiteral("TEXT_NORMAL"), theme)
                         : QColor(QString::fromLatin1(NEUTRAL_VALUE_LIGHT));
        icon_color = QColor(QString::fromLatin1(ACTIVE_COLOR));
    }
    _style_value(tile.value, text_color, numeral);
    _set_icon(tile.icon, QString::fromLatin1(tile.icon_file), icon_color.name());
}

void DeviceCard::_update_sleep_icon()
{
    // Sleep data from an offline device, or none received yet, hides the icon, as does any status
    // other than SLEEP and UNWORN.
    const bool known = is_online(device_data) && device_data.has_received_data(QStringLiteral("sleep"));
    const QString colour = m_mode == Mode::ALARM ? _ink().name() : QString::fromLatin1(ACTIVE_COLOR);
    if (known && device_data.sleep_status == SleepStatus::SLEEP) {
        _set_icon(m_sleep_icon, QStringLiteral("normal_stu_sleep.svg"), colour);
        m_sleep_icon->show();
    } else if (known && device_data.sleep_status == SleepStatus::UNWORN) {
        _set_icon(m_sleep_icon, QStringLiteral("normal_stu_unware.svg"), colour);
        m_sleep_icon->show();
    } else {
        m_sleep_icon->hide();
    }
}

namespace {

std::optional<AlarmPriority> alarm_of(bool active, AlarmType type)
{
    // Turns a condition into what _color_tile() expects: the priority of the given type, or
    // nothing. Each tile passes one fixed type, whichever alarm of its category is meant.
    return active ? std::optional<AlarmPriority>(priority_of(type)) : std::nullopt;
}

} // namespace

void DeviceCard::_update_posture_tile(const QString &theme)
{
    // Done before the posture check, because the early return below would otherwise leave an
    // outdated sleep icon on a card without posture data.
    _update_sleep_icon();
    if (!device_data.has_received_data(QStringLiteral("posture"))) {
        _show_placeholder(m_posture, theme);
        return;
    }
    set_text(m_posture.value, posture_text(device_data.current_posture));
    // A handled alarm that is still shown keeps its tile marked. With the active flag alone, the
    // mark could depend on whether someone had pressed the button.
    _color_tile(m_posture, theme,
                alarm_of(device_data.is_posture_alarm_active()
                             || is_handled_ongoing(static_cast<int>(AlarmCategory::POSTURE)),
                         AlarmType::POSTURE_ABNORMAL),
                false);
}

void DeviceCard::_update_temperature_tile(const QString &theme)
{
    if (!device_data.has_received_data(QStringLiteral("temperature"))) {
        _show_placeholder(m_temp, theme);
        return;
    }
    set_text(m_temp.value, QString::number(device_data.temperature, 'f', 1) + QStringLiteral("°C"));
    _color_tile(m_temp, theme,
                alarm_of(device_data.is_temperature_alarm_active()
                             || is_handled_ongoing(static_cast<int>(AlarmCategory::TEMPERATURE)),
                         AlarmType::HIGH_TEMP),
                true);
}

bool DeviceCard::_low_temperature_gate(MetricTile &tile, const QString &theme)
{
    if (!device_data.has_received_data(QStringLiteral("temperature")) || device_data.temperature >= 34.0)
        return false;
    set_text(tile.value, tile.value == m_status.value ? QStringLiteral("未启动") : QStringLiteral("--"));
    // While the gate holds, the tile shows no alarm, even if a breathing alarm is active; the
    // alarm line is worked out separately and is not affected.
    tile.alarm = false;
    const bool coloured = m_mode == Mode::ALARM;
    _style_value(tile.value,
                 coloured ? _secondary() : theme_qcolor(QStringLiteral("TEXT_SECONDARY"), theme),
                 tile.value == m_rr.value);
    _set_icon(tile.icon, QString::fromLatin1(tile.icon_file),
              coloured ? _ink().name()
                       : QString::fromLatin1(is_online(device_data) ? ACTIVE_COLOR : INACTIVE_COLOR));
    return true;
}

void DeviceCard::_update_breathing_status_tile(const QString &theme)
{
    // The gate goes ahead of the check for received data, so a low temperature shows its own text
    // even when no breathing wave has arrived.
    if (_low_temperature_gate(m_status, theme))
        return;
    if (!device_data.has_received_data(QStringLiteral("breathing_wave"))) {
        _show_placeholder(m_status, theme);
        return;
    }
    const double wave = device_data.breathing_wave;
    // Up to and including 0.1 the wave counts as a pause. With 12 seconds counted and a limit of
    // 20 the tile reads "12/20"; with a count of 0 it shows the plain word for a pause.
    if (wave <= 0.1) {
        const int pause = device_data.get_breathing_pause_seconds();
        const Json &settings = device_data.alarm_settings();
        set_text(m_status.value, pause > 0 ? QStringLiteral("%1/%2").arg(pause).arg(threshold_text(settings))
                                           : QStringLiteral("暂停"));
        // A missing setting counts as enabled. Switching it off takes the mark from this tile for
        // active and handled pauses alike, but does not touch the alarm line.
        const bool alarm = setting_flag(settings, "breathing_pause_alarm_enabled", true) &&
                           (device_data.is_breathing_pause_alarm_active()
                            || is_handled_ongoing(static_cast<int>(AlarmCategory::BREATHING_PAUSE)));
        _color_tile(m_status, theme, alarm_of(alarm, AlarmType::BREATHING_WEAK), false);
        return;
    }
    // The fraction is cut off, not rounded: 2.9 is still code 2. Everything above 0.1 that is
    // neither 2 nor 3, such as 0.5, 1 or 4, reads as breathing, and none of these states marks the
    // tile.
    const int code = static_cast<int>(std::trunc(wave));
    set_text(m_status.value, code == 2   ? QStringLiteral("晃动")
                             : code == 3 ? QStringLiteral("运动")
                                         : QStringLiteral("呼吸"));
    _color_tile(m_status, theme, std::nullopt, false);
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
                alarm_of(device_data.is_rapid_breathing_alarm_active()
                             || is_handled_ongoing(static_cast<int>(AlarmCategory::RAPID_BREATHING)),
                         AlarmType::BREATHING_RAPID),
                true);
}

void DeviceCard::_update_connection_group()
{
    if (is_online(device_data)) {
        m_connection_group->hide();
        return;
    }
    m_connection_group->show();
    set_text(m_connection_label, QStringLiteral("离线"));
    // On an alarm surface the fixed grey could be hard to read, so the secondary colour is used
    // there, as it is for an offline card. A paused alarm leaves the surface calm and keeps
    // INACTIVE_COLOR.
    const QColor grey = m_mode == Mode::QUIET || m_mode == Mode::PAUSED ? QColor(QString::fromLatin1(INACTIVE_COLOR))
                                                                        : _secondary();
    style_text(m_connection_label, grey);
    _set_icon(m_offline_icon, QStringLiteral("dev_offline.svg"), grey.name());
}

void DeviceCard::_update_stale_footer(const QString &theme)
{
    // Recorded ahead of the early return, so the member holds the stale state even when there is
    // no reading time to print.
    m_shown_stale = is_stale();
    if (!m_shown_stale || !m_last_reading_wall) {
        m_stale_label->hide();
        m_device_id_label->show();
        return;
    }
    // The device id and the stale note take turns: each branch hides one and shows the other, so
    // both are not visible together.
    m_device_id_label->hide();
    // The reading time is in seconds with a fraction, Qt wants milliseconds: 1.5 becomes 1500.
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(*m_last_reading_wall * 1000.0));
    set_text(m_stale_label, QStringLiteral("更新于 ") + at.toString(QStringLiteral("HH:mm:ss")));
    style_text(m_stale_label,
               m_mode == Mode::ALARM ? _ink() : theme_qcolor(QStringLiteral("WARNING"), theme));
    m_stale_label->show();
}

QString DeviceCard::silence_text() const
{
    // Worked out from the record and not from m_look, so the answer does not depend on when the
    // card was last refreshed. An empty string means that the line is not a paused one.
    const AlarmLine line = alarm_line_of(device_data);
    return line.paused ? line.text : QString();
}

// category_index is an AlarmCategory cast to int. Only alarms that are currently shown are
// searched; a handled one that is no longer shown does not count.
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
    const bool pending = m_pending_count > 0;
    set_text_button(m_todo_button, pending ? QStringLiteral("待办 %1").arg(m_pending_count) : QStringLiteral("待办"));
    // The property is written only when the state flips, not when merely the count changes from,
    // say, 2 to 3.
    if (m_shown_pending != static_cast<int>(pending)) {
        m_shown_pending = static_cast<int>(pending);
        m_todo_button->setProperty("pending", pending);
    }
    // The amber used below is chosen for calm surfaces. On an alarm colour the ink and an outline
    // mark pending work, and the softer colour without an outline its absence.
    if (m_mode == Mode::ALARM) {
        const QColor ink = _ink();
        m_todo_button->set_colors(pending ? ink : _secondary(), Qt::transparent,
                                  pending ? ink : QColor(Qt::transparent));
        return;
    }
    if (pending) {
        const QColor amber(QStringLiteral("#E5A800"));
        // The fill is 16 percent amber over the calm card colour. In the light theme white and
        // #E5A800 give 251, 241, 214: red is 255 - 26 * 0.16 = 250.84, rounded up.
        m_todo_button->set_colors(m_sheet_theme == QLatin1String("dark") ? amber : QColor("#B07F00"),
                                  mix_colour(quiet_surface(m_sheet_theme), amber, 0.16), amber);
    } else {
        m_todo_button->set_colors(QColor(QString::fromLatin1(INACTIVE_COLOR)), Qt::transparent, Qt::transparent);
    }
}

// Unlike _compute_look(), this asks whether an alarm is handled, not whether it is paused. One
// unhandled alarm among the shown ones is enough.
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
    // Parsed on first use and kept, since tiles and text ask for these colours on every refresh.
    static const QColor high(QString::fromLatin1(ALARM_COLOR));
    static const QColor medium(QString::fromLatin1(MEDIUM_COLOR));
    static const QColor low(QString::fromLatin1(LOW_COLOR));
    switch (priority) {
    case AlarmPriority::HIGH:
        return high;
    case AlarmPriority::MEDIUM:
        return medium;
    case AlarmPriority::LOW:
        break;
    }
    return low;
}

QColor DeviceCard::priority_shade(AlarmPriority priority)
{
    // Darker, with the same ink still well readable on it.
    switch (priority) {
    case AlarmPriority::HIGH:
        return QColor(0xA8, 0x18, 0x1C);
    case AlarmPriority::MEDIUM:
        return QColor(0xA8, 0x74, 0x00);
    case AlarmPriority::LOW:
        break;
    }
    return QColor(0x00, 0x6E, 0x82);
}

QColor DeviceCard::priority_ink(AlarmPriority priority)
{
    // _secondary() and the badge judge the surface by the lightness of this colour, so a new ink
    // here has to stay clearly light or clearly dark.
    return priority == AlarmPriority::HIGH ? QColor(Qt::white) : QColor(0x1A, 0x1A, 0x1A);
}

QColor DeviceCard::calm_ink(AlarmPriority priority, const QString &theme)
{
    // The dark card can carry the alarm colour itself as text; the light one has its own shades
    // for it.
    if (theme == QLatin1String("dark"))
        return priority_color(priority);
    switch (priority) {
    case AlarmPriority::HIGH:
        return QColor(0xE0, 0x1E, 0x22);
    case AlarmPriority::MEDIUM:
        return QColor(0x9A, 0x6A, 0x00);
    case AlarmPriority::LOW:
        break;
    }
    return QColor(0x00, 0x7E, 0x95);
}

QColor DeviceCard::quiet_surface(const QString &theme)
{
    return theme == QLatin1String("dark") ? QColor(QString::fromLatin1(DARK_CARD_BACKGROUND)) : QColor(Qt::white);
}

QColor DeviceCard::offline_surface(const QString &theme)
{
    return theme == QLatin1String("dark") ? QColor(0x30, 0x33, 0x36) : QColor(0xE8, 0xEA, 0xEB);
}

// Decides what the card shows without changing any member, so update_alarm_display() can compare
// the result with the current look first. An unpaused alarm wins, then a paused one, then offline,
// then quiet; an offline device with an alarm thus still shows the alarm.
DeviceCard::Look DeviceCard::_compute_look(const QString &theme) const
{
    Look look;
    look.theme = theme;
    const std::vector<AlarmType> shown = device_data.shown_alarms();
    std::optional<AlarmType> attention;
    // The list is taken to be ordered with the most important alarm first. The first one that is
    // not paused becomes the alarm the card calls attention to.
    for (AlarmType type : shown) {
        if (!device_data.is_alarm_paused(type)) {
            attention = type;
            break;
        }
    }
    if (attention) {
        look.mode = Mode::ALARM;
        look.type = attention;
        look.priority = priority_of(*attention);
        // A paused alarm stays in its colour without flashing; so does every
        // alarm while the station blocks alarms.
        look.flashing = !device_data.alarm_blocked && info_of(look.priority).flash_half_period_ms > 0;
        if (*attention == shown.front()) {
            look.text = alarm_line_of(device_data).text;
        } else {
            // A handled alarm of a higher priority still holds: the line names
            // the one a press handles, the frame the handled one.
            look.frame = priority_of(shown.front());
            const AlarmCondition &c = device_data.alarm_condition(*attention);
            // A latched alarm is over but still shown, so the line gives its short name and the
            // time it ended instead of the usual message.
            look.text = c.latched ? alarm_short_name(*attention) + QStringLiteral(" 已恢复 ")
                                        + QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(c.ended * 1000.0))
                                              .toString(QStringLiteral("HH:mm:ss"))
                                  : alarm_message_of(*attention);
            if (shown.size() > 1)
                look.text += QStringLiteral(" +%1").arg(shown.size() - 1);
        }
        return look;
    }
    // Alarms are shown, but all are paused: the first one names the line, and look.flashing is
    // left untouched.
    if (!shown.empty()) {
        look.mode = Mode::PAUSED;
        look.type = shown.front();
        look.priority = priority_of(shown.front());
        look.text = alarm_line_of(device_data).text;
        return look;
    }
    if (!is_online(device_data)) {
        look.mode = Mode::OFFLINE;
        look.text = QStringLiteral("离线");
        return look;
    }
    look.text = QStringLiteral("无警报");
    return look;
}

void DeviceCard::_apply_alarm_line()
{
    const Look &look = m_look;
    // Keeps on record whether the line now on screen is that of a paused alarm.
    m_shown_silence = look.mode == Mode::PAUSED;
    set_text(m_notification_label, look.text);
    switch (look.mode) {
    case Mode::ALARM:
        style_text(m_notification_label, _ink(), m_alarm_font);
        // Both alarm modes return after _set_alarming(). Offline and quiet leave the switch and
        // reach _clear_alarming(), which ends what an earlier alarm had set.
        _set_alarming(look.priority, look.flashing);
        return;
    case Mode::PAUSED:
        style_text(m_notification_label, calm_ink(look.priority, look.theme), m_alarm_font);
        _set_alarming(look.priority, false);
        return;
    case Mode::OFFLINE:
        style_text(m_notification_label, _ink(), m_alarm_font);
        break;
    case Mode::QUIET:
        style_text(m_notification_label, QColor(QString::fromLatin1(look.theme == QLatin1String("dark") ? "#8A9094"
                                                                                                         : "#A3A3A3")),
                   m_alarm_quiet_font);
        break;
    }
    _clear_alarming();
}

// The cheap path for changes in the alarm state. It leaves the tiles alone unless the look
// differs, so new readings need update_display().
void DeviceCard::update_alarm_display()
{
    const Look look = _compute_look(current_theme());
    // Another state recolours every part; the same one only its line and button.
    if (look.mode != m_look.mode || look.priority != m_look.priority || look.theme != m_look.theme
        || look.frame != m_look.frame || look.flashing != m_look.flashing || look.type != m_look.type) {
        update_display();
        return;
    }
    m_look = look;
    _update_todo_button();
    _apply_alarm_line();
}
