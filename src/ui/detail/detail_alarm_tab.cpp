/*
 * Builds the alarm settings form from a JSON object and reads it back into one. Each switch and
 * slider is registered under its JSON key while the constructor runs, and alarm_settings() later
 * finds it by that same key, so the two places must agree. Temperatures are held in the sliders as
 * whole tenths of a degree and converted on the way in and out. Loaded values are defaulted and
 * clamped before they reach a widget. Saving is left to whoever handles save_clicked; set_busy()
 * only changes the button.
 */
#include "ui/detail/detail_alarm_tab.h"

#include "ui/widgets/toggle_switch.h"

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScroller>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// Accepts a boolean or a number, where anything but 0 is true. A missing key, null, a string or
// settings that are not an object give the fallback. The key is checked first because reading an
// absent key from a const JSON object is not allowed.
bool flag(const Json &settings, const char *key, bool fallback)
{
    if (!settings.is_object() || !settings.contains(key))
        return fallback;
    const Json &v = settings[key];
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0.0;
    return fallback;
}

// Numbers only: a numeric string such as "38" gives the fallback.
double number(const Json &settings, const char *key, double fallback)
{
    if (!settings.is_object() || !settings.contains(key) || !settings[key].is_number())
        return fallback;
    return settings[key].get<double>();
}

int clamp_to(double value, int minimum, int maximum)
{
    // NaN and both infinities become the minimum; NaN would otherwise pass through the clamp and
    // make the conversion to int undefined.
    if (!std::isfinite(value))
        return minimum;
    // Clamps while still a double, so a huge value cannot overflow the int. A fraction is cut, not
    // rounded: 16.9 seconds becomes 16.
    return static_cast<int>(std::clamp(std::trunc(value), static_cast<double>(minimum), static_cast<double>(maximum)));
}

QFrame *separator(QWidget *parent, const QString &color)
{
    auto *line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(color));
    return line;
}

} // namespace

DetailAlarmTab::DetailAlarmTab(const Json &s, const QHash<QString, QString> &colors, QWidget *parent)
    : QWidget(parent), m_colors(colors)
{
    setObjectName(QStringLiteral("alarm_tab"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("alarm_scroll"));
    // Lets the content follow the width of the scroll area instead of staying at its size hint.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget(scroll);
    content->setAttribute(Qt::WA_TranslucentBackground);
    auto *column = new QVBoxLayout(content);
    column->setSpacing(16);
    const QString border = m_colors[QStringLiteral("border")];

    // Turns slider tenths into text: 375 becomes "37.5°C".
    auto tenth = [](int v) -> QString { return QString::number(v / 10.0, 'f', 1) + QStringLiteral("°C"); };

    auto *temperature = new QGroupBox(QStringLiteral("🌡️ 温度报警设置"), content);
    auto *t = new QVBoxLayout(temperature);
    // The key appears twice, once to register the switch and once to read its stored state. Both
    // must be the same string, or the switch shows one setting and saves another.
    t->addWidget(_switch_row(QStringLiteral("high_temp_alarm_enabled"), QStringLiteral("启用高温报警"),
                             flag(s, "high_temp_alarm_enabled", true), temperature));
    // QSlider holds only integers, so degrees are multiplied by 10: the default 38.0 becomes 380
    // in a range of 370 to 410. A stored 45.0 becomes 450 and is clamped to 410. The end labels
    // are separate texts and must be changed along with the range.
    t->addWidget(_slider_block(QStringLiteral("high_temp_threshold"), 370, 410,
                               clamp_to(number(s, "high_temp_threshold", 38.0) * 10.0, 370, 410),
                               QStringLiteral("37.0°C"), QStringLiteral("41.0°C"), tenth, temperature));
    t->addWidget(separator(temperature, border));
    t->addWidget(_switch_row(QStringLiteral("low_temp_alarm_enabled"), QStringLiteral("启用低温报警"),
                             flag(s, "low_temp_alarm_enabled", false), temperature));
    t->addWidget(_slider_block(QStringLiteral("low_temp_threshold"), 280, 410,
                               clamp_to(number(s, "low_temp_threshold", 32.5) * 10.0, 280, 410),
                               QStringLiteral("28.0°C"), QStringLiteral("41.0°C"), tenth, temperature));
    column->addWidget(temperature);

    auto *posture = new QGroupBox(QStringLiteral("🛏️ 睡姿报警设置"), content);
    auto *grid = new QGridLayout(posture);
    grid->setHorizontalSpacing(40);
    // Each key is the JSON name, the switch's object name and the lookup key in alarm_settings(),
    // which repeats this list. A posture added here must be added there too, or its switch is
    // never saved.
    const std::pair<const char *, const char *> postures[] = {
        {"prone_sleep_alarm", "趴睡报警"}, {"left_side_alarm", "左侧卧报警"}, {"right_side_alarm", "右侧卧报警"},
        {"standing_alarm", "站起来报警"}, {"walking_alarm", "行走报警"},   {"crawling_alarm", "爬行报警"},
        {"handstand_alarm", "倒立报警"}};
    int index = 0;
    for (const auto &[key, text] : postures) {
        // Fills two columns row by row: index 3 lands in row 1, column 1, and the seventh entry,
        // index 6, sits alone in row 3, column 0.
        grid->addWidget(_switch_row(QString::fromLatin1(key), QString::fromUtf8(text), flag(s, key, false), posture),
                        index / 2, index % 2);
        ++index;
    }
    column->addWidget(posture);

    auto *breathing = new QGroupBox(QStringLiteral("💨 呼吸报警设置"), content);
    auto *b = new QVBoxLayout(breathing);
    b->addWidget(_switch_row(QStringLiteral("breathing_pause_alarm_enabled"), QStringLiteral("启用呼吸暂停报警"),
                             flag(s, "breathing_pause_alarm_enabled", true), breathing));
    // Whole seconds, with no scaling. A stored 40 is shown as 25, and alarm_settings() then
    // returns 25.
    b->addWidget(_slider_block(QStringLiteral("breathing_pause_seconds"), 15, 25,
                               clamp_to(number(s, "breathing_pause_seconds", 15), 15, 25), QStringLiteral("15秒"),
                               QStringLiteral("25秒"), [](int v) -> QString { return QString::number(v) + QStringLiteral("秒"); },
                               breathing));
    b->addWidget(separator(breathing, border));
    b->addWidget(_switch_row(QStringLiteral("rapid_breathing_alarm_enabled"), QStringLiteral("启用呼吸急促报警"),
                             flag(s, "rapid_breathing_alarm_enabled", false), breathing));
    b->addWidget(_slider_block(QStringLiteral("rapid_breathing_threshold"), 20, 70,
                               clamp_to(number(s, "rapid_breathing_threshold", 60), 20, 70), QStringLiteral("20次/分"),
                               QStringLiteral("70次/分"),
                               [](int v) -> QString { return QString::number(v) + QStringLiteral("次/分"); }, breathing));
    column->addWidget(breathing);

    auto *other = new QGroupBox(QStringLiteral("⚠️ 其他报警设置"), content);
    auto *o = new QVBoxLayout(other);
    // Puts a line between the rows but not above the first.
    bool first = true;
    // These two rows have a notice in place of a switch, so nothing is registered for them and
    // alarm_settings() must not look them up.
    for (const char *text : {"呛奶报警", "激烈运动报警"}) {
        if (!first)
            o->addWidget(separator(other, border));
        first = false;
        auto *row = new QWidget(other);
        auto *h = new QHBoxLayout(row);
        h->setContentsMargins(0, 4, 0, 4);
        auto *label = new QLabel(QString::fromUtf8(text), row);
        label->setStyleSheet(QStringLiteral("font-size: 14pt; color: %1; background: transparent;")
                                 .arg(m_colors[QStringLiteral("text_primary")]));
        auto *notice = new QLabel(QStringLiteral("🔧 该功能升级中，暂不可用"), row);
        notice->setStyleSheet(QStringLiteral("font-size: 12pt; color: %1; background: transparent;")
                                  .arg(m_colors[QStringLiteral("warning")]));
        h->addWidget(label);
        h->addStretch();
        h->addWidget(notice);
        o->addWidget(row);
    }
    column->addWidget(other);

    // The button is part of the scrolled content, so it moves with the form and sits below the
    // last group.
    m_save_button = new QPushButton(QString::fromUtf8(SAVE_TEXT), content);
    m_save_button->setObjectName(QStringLiteral("save_alarm_btn"));
    m_save_button->setMinimumHeight(52);
    m_save_button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #FFFFFF; font-size: 15pt;"
                                                " font-weight: bold; border: none; border-radius: 10px; }"
                                                "QPushButton:hover { background: #22B57A; }"
                                                "QPushButton:pressed { background: #1FA56A; }"
                                                "QPushButton:disabled { background: %2; }")
                                     .arg(m_colors[QStringLiteral("success")], m_colors[QStringLiteral("text_hint")]));
    column->addWidget(m_save_button);
    // Takes up spare height, so the groups stay together at the top in a tall window.
    column->addStretch();
    // Called once the content has its layout, as QScrollArea requires. The scroll area owns the
    // content from here on.
    scroll->setWidget(content);
    outer->addWidget(scroll);
    connect(m_save_button, &QPushButton::clicked, this, &DetailAlarmTab::save_clicked);
}

DetailAlarmTab::~DetailAlarmTab() = default;

// Builds one row and registers its switch in m_switches, so calling it is what makes a key
// readable in alarm_settings(). The key must be unique: a second row with the same key would
// replace the first in the table while both stay on screen.
QWidget *DetailAlarmTab::_switch_row(const QString &key, const QString &text, bool checked, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 4, 0, 4);
    auto *label = new QLabel(text, row);
    label->setStyleSheet(QStringLiteral("font-size: 14pt; color: %1; background: transparent;")
                             .arg(m_colors[QStringLiteral("text_primary")]));
    auto *toggle = new ToggleSwitch(row);
    toggle->setObjectName(key);
    toggle->set_colors(m_colors[QStringLiteral("primary")]);
    toggle->setChecked(checked);
    h->addWidget(label);
    h->addStretch();
    h->addWidget(toggle);
    m_switches.insert(key, toggle);
    return row;
}

// Builds a slider with its current value above and its limits at the sides, and registers it in
// m_sliders. The value must already lie within the range: the label is written from the raw value,
// while QSlider would clamp its own, and the two would then differ until the slider moves.
QWidget *DetailAlarmTab::_slider_block(const QString &key, int minimum, int maximum, int value, const QString &low,
                                       const QString &high, std::function<QString(int)> format, QWidget *parent)
{
    auto *block = new QWidget(parent);
    auto *v = new QVBoxLayout(block);
    v->setContentsMargins(0, 0, 0, 0);
    auto *value_label = new QLabel(format(value), block);
    value_label->setObjectName(key + QStringLiteral("_value"));
    value_label->setAlignment(Qt::AlignCenter);
    value_label->setStyleSheet(QStringLiteral("font-size: 15pt; font-weight: bold; color: %1; background: transparent;")
                                   .arg(m_colors[QStringLiteral("primary")]));
    v->addWidget(value_label);
    auto *row = new QHBoxLayout;
    const QString end_style = QStringLiteral("font-size: 12pt; color: %1; background: transparent;")
                                  .arg(m_colors[QStringLiteral("text_secondary")]);
    auto *low_label = new QLabel(low, block);
    low_label->setStyleSheet(end_style);
    auto *high_label = new QLabel(high, block);
    high_label->setStyleSheet(end_style);
    auto *slider = new QSlider(Qt::Horizontal, block);
    slider->setObjectName(key);
    slider->setRange(minimum, maximum);
    // A key press or a click on the groove moves by one unit, which is 0.1 degrees for
    // temperatures and one second for the pause.
    slider->setSingleStep(1);
    slider->setPageStep(1);
    slider->setValue(value);
    slider->setMinimumHeight(48);
    const QString primary = m_colors[QStringLiteral("primary")];
    const QString secondary = m_colors[QStringLiteral("secondary")];
    // %1 is the groove, %2 and %3 the two gradient colours, %4 the hovered groove. The handle is
    // 22 pixels plus a 4-pixel border on each side, 30 in all, so a radius of 15 makes it round;
    // hovered it is 26 + 8 = 34 with a radius of 17. Change size and radius together.
    slider->setStyleSheet(
        QStringLiteral("QSlider::groove:horizontal { height: 12px; border-radius: 6px; background: %1; }"
                       "QSlider::groove:horizontal:hover { background: %4; }"
                       "QSlider::sub-page:horizontal { border-radius: 6px; background: qlineargradient(x1:0, y1:0,"
                       " x2:1, y2:0, stop:0 %2, stop:1 %3); }"
                       "QSlider::handle:horizontal { width: 22px; height: 22px; margin: -13px 0; border-radius: 15px;"
                       " border: 4px solid %2; background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #FFFFFF,"
                       " stop:1 #F5F5F5); }"
                       "QSlider::handle:horizontal:hover { width: 26px; height: 26px; margin: -15px 0;"
                       " border-radius: 17px; border-color: %3; }"
                       "QSlider::handle:horizontal:pressed { background: %2; border-color: %3; }")
            .arg(m_colors[QStringLiteral("border")], primary, secondary, m_colors[QStringLiteral("text_hint")]));
    // The formatter is captured by copy because the lambda outlives this call. With the label as
    // context, the connection ends when the label is destroyed. It is made after setValue(), so
    // the starting text comes from the label's constructor.
    connect(slider, &QSlider::valueChanged, value_label, [value_label, format](int position) { value_label->setText(format(position)); });
    row->addWidget(low_label);
    row->addWidget(slider, 1);
    row->addWidget(high_label);
    v->addLayout(row);
    m_sliders.insert(key, slider);
    return block;
}

// Reads the widgets as they stand now, saved or not. The object is built from nothing, so keys of
// the loaded settings that are not listed here are not carried over.
Json DetailAlarmTab::alarm_settings() const
{
    // The lookup gives a null pointer for an unknown key and the result is used unchecked. Every
    // key passed here must have been registered by _switch_row(), or by _slider_block() for the
    // sliders below.
    auto on = [this](const char *key) { return m_switches.value(QString::fromLatin1(key))->isChecked(); };
    auto at = [this](const char *key) { return m_sliders.value(QString::fromLatin1(key))->value(); };
    // The reverse of the scaling in the constructor: 385 becomes 38.5.
    auto tenths = [](int v) { return std::round(v) / 10.0; };
    Json settings = Json::object();
    settings["high_temp_alarm_enabled"] = on("high_temp_alarm_enabled");
    settings["high_temp_threshold"] = tenths(at("high_temp_threshold"));
    settings["low_temp_alarm_enabled"] = on("low_temp_alarm_enabled");
    settings["low_temp_threshold"] = tenths(at("low_temp_threshold"));
    for (const char *key : {"prone_sleep_alarm", "left_side_alarm", "right_side_alarm", "standing_alarm",
                            "walking_alarm", "crawling_alarm", "handstand_alarm"})
        settings[key] = on(key);
    settings["breathing_pause_alarm_enabled"] = on("breathing_pause_alarm_enabled");
    settings["breathing_pause_seconds"] = at("breathing_pause_seconds");
    settings["rapid_breathing_alarm_enabled"] = on("rapid_breathing_alarm_enabled");
    settings["rapid_breathing_threshold"] = at("rapid_breathing_threshold");
    // Written as false whatever the loaded settings held, since the form offers no switch for
    // these two.
    settings["choking_alarm_enabled"] = false;
    settings["intense_activity_alarm_enabled"] = false;
    return settings;
}

void DetailAlarmTab::set_busy(bool busy)
{
    // Disabling the button blocks a second click while a save is running. The caller must call
    // this again with false, or the button stays disabled.
    m_save_button->setEnabled(!busy);
    m_save_button->setText(QString::fromUtf8(busy ? BUSY_TEXT : SAVE_TEXT));
    // Draws the busy text at once. A normal update waits for the event loop, so it would not
    // appear if the caller goes straight on to blocking work.
    if (busy)
        m_save_button->repaint();
}
