/*
 * Builds the main window's top bar: a row with the branch name, server status, device counts and
 * icon buttons, and below it a row of alarm notices. Button clicks only go out as signals; what a
 * button shows changes when the matching setter is called. Most setters store a state and then
 * redraw the parts that depend on it. Icons and style sheets take the theme from the settings at
 * each call, so restyle() must follow a change of theme. The last icon path and sheet applied to a
 * widget are remembered, which keeps repeated calls cheap.
 */
#include "ui/main_window/header_bar.h"

#include "core/settings.h"
#include "models/alarm_priority.h"
#include "ui/card/eliding_label.h"
#include "utils/display_text.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include <exception>

namespace {

constexpr const char *CONNECTED_COLOR = "#10C8BF";
// On a lost connection the icon turns grey while the text beside it turns red, hence two colours
// for one state.
constexpr const char *DISCONNECTED_ICON_COLOR = "#9E9E9E";
constexpr const char *DISCONNECTED_TEXT_COLOR = "#FF5C50";
constexpr const char *ALARM_COLOR = "#FF3B3E";
constexpr const char *NOT_SHOWN_COLOR = "#FF9800";
// The priority colours of the cards.
constexpr const char *HIGH_COLOR = "#FF3B3E";
constexpr const char *MEDIUM_COLOR = "#F2A900";
constexpr const char *LOW_COLOR = "#00A9C7";

QString color(const char *c)
{
    return QString::fromLatin1(c);
}

} // namespace

HeaderBar::HeaderBar(const Settings &settings, QWidget *parent)
    : QFrame(parent)
    , m_settings(settings)
{
    setObjectName(QStringLiteral("top_bar"));
    auto *column = new QVBoxLayout(this);
    // Without margins or spacing here, the two fixed row heights add up to exactly the height that
    // _update_notice_row() gives the whole bar.
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("top_bar_row"));
    bar->setFixedHeight(HEIGHT);
    column->addWidget(bar);
    auto *row = new QHBoxLayout(bar);
    // Tight enough for a 1024 px screen: the counts and buttons stay whole,
    // the branch name gives way (ended with "…", whole in its tooltip).
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);

    m_branch_label = new ElidingLabel(bar);
    m_branch_label->setObjectName(QStringLiteral("branch_name_label"));
    m_branch_label->set_full_text(QStringLiteral("分店名称"));
    QFont bold = m_branch_label->font();
    bold.setBold(true);
    m_branch_label->setFont(bold);
    // The name takes what the row has left: its size hint is the cut text.
    m_branch_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(m_branch_label, 1, Qt::AlignVCenter);

    m_status_badge = new QFrame(bar);
    m_status_badge->setObjectName(QStringLiteral("badge_status"));
    auto *status_row = new QHBoxLayout(m_status_badge);
    status_row->setContentsMargins(0, 0, 0, 0);
    status_row->setSpacing(6);
    m_status_icon = new QLabel(m_status_badge);
    m_status_icon->setObjectName(QStringLiteral("server_status_icon"));
    m_status_icon->setFixedSize(16, 16);
    // Only set_server_connected() changes this text; restyle() touches no more than its colour and
    // the icon.
    m_status_label = new QLabel(QStringLiteral("服务器断开"), m_status_badge);
    m_status_label->setObjectName(QStringLiteral("server_status_label"));
    status_row->addWidget(m_status_icon, 0, Qt::AlignVCenter);
    status_row->addWidget(m_status_label, 0, Qt::AlignVCenter);
    row->addWidget(m_status_badge, 0, Qt::AlignVCenter);

    m_total_badge = new QLabel(QStringLiteral("总设备: 0"), bar);
    m_total_badge->setObjectName(QStringLiteral("badge_total"));
    m_online_badge = new QLabel(QStringLiteral("在线: 0"), bar);
    m_online_badge->setObjectName(QStringLiteral("badge_online"));
    m_not_shown_badge = new QLabel(QStringLiteral("未显示: 0"), bar);
    m_not_shown_badge->setObjectName(QStringLiteral("badge_not_shown"));
    m_not_shown_badge->setToolTip(QStringLiteral("滚动到视野外的设备，上下滚动即可查看"));
    row->addWidget(m_total_badge, 0, Qt::AlignVCenter);
    row->addWidget(m_online_badge, 0, Qt::AlignVCenter);
    row->addWidget(m_not_shown_badge, 0, Qt::AlignVCenter);

    m_add_button = _make_icon_button("add_device_btn", QStringLiteral("添加新设备"));
    m_alarm_button = _make_icon_button("alarm_toggle_btn", QStringLiteral("屏蔽警报/启用警报"));
    m_sound_button = _make_icon_button("sound_toggle_btn", QStringLiteral("声音静音/取消静音"));
    m_theme_button = _make_icon_button("theme_toggle_btn", QStringLiteral("切换深色/浅色主题"));
    m_fullscreen_button = _make_icon_button("fullscreen_btn", QStringLiteral("全屏显示 (ESC退出)"));
    m_report_button = _make_icon_button("report_btn", QStringLiteral("交班报告"));
    m_settings_button = _make_icon_button("settings_btn", QStringLiteral("系统设置"));
    m_logout_button = _make_icon_button("logout_btn", QStringLiteral("退出登录"));
    m_logout_button->setCursor(Qt::PointingHandCursor);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(2);
    for (QPushButton *button : {m_add_button, m_alarm_button, m_sound_button, m_theme_button, m_fullscreen_button,
                                m_report_button, m_settings_button, m_logout_button})
        buttons->addWidget(button, 0, Qt::AlignVCenter);
    // The buttons were created as children of the whole header. Adding their layout to the row
    // makes them children of the row's widget, so they are placed in its coordinates.
    row->addLayout(buttons);

    // A strip under the buttons for what must not go unnoticed: the block or
    // mute, and alarming cards the nurse cannot see.
    m_notice_row = new QWidget(this);
    m_notice_row->setObjectName(QStringLiteral("header_notice_row"));
    m_notice_row->setFixedHeight(NOTICE_ROW_HEIGHT);
    auto *notices = new QHBoxLayout(m_notice_row);
    notices->setContentsMargins(20, 0, 20, 6);
    notices->setSpacing(12);
    m_alarm_state_banner = new QLabel(m_notice_row);
    m_alarm_state_banner->setObjectName(QStringLiteral("alarm_state_banner"));
    m_alarm_state_banner->setAlignment(Qt::AlignCenter);
    // One arg() call replaces every "%1", so the border and the text get the same colour.
    m_alarm_state_banner->setStyleSheet(QStringLiteral("background: rgba(255, 59, 62, 0.14); border: 1px solid %1;"
                                                       " border-radius: 8px; padding: 2px 10px; font-size: 12pt;"
                                                       " font-weight: bold; color: %1;")
                                            .arg(color(ALARM_COLOR)));
    m_alarm_state_banner->hide();
    // Here rather than in the bar above: the bar has no room to spare on a
    // 1024 px screen.
    m_sound_notice = new QLabel(QStringLiteral("警报声音不可用"), m_notice_row);
    m_sound_notice->setObjectName(QStringLiteral("sound_unavailable_notice"));
    m_sound_notice->setStyleSheet(QStringLiteral("background: rgba(255, 59, 62, 0.12); border-radius: 8px;"
                                                 " padding: 2px 10px; font-size: 12pt; font-weight: bold;"
                                                 " color: %1;")
                                      .arg(color(ALARM_COLOR)));
    m_sound_notice->hide();
    notices->addWidget(m_sound_notice, 0, Qt::AlignLeft | Qt::AlignVCenter);
    // The counts sit here too: the bar above has no room left at 1024 px.
    const auto count_badge = [this, notices](const char *name, const char *fill, const char *ink) {
        auto *badge = new QLabel(m_notice_row);
        badge->setObjectName(QLatin1String(name));
        badge->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 8px; padding: 2px 8px;"
                                            " font-size: 12pt; font-weight: bold;")
                                 .arg(color(fill), color(ink)));
        // Stays hidden until set_alarm_counts() brings a count above zero.
        badge->hide();
        notices->addWidget(badge, 0, Qt::AlignLeft | Qt::AlignVCenter);
        return badge;
    };
    // The badges line up from left to right in the order of these calls, after the sound notice.
    // The amber one takes dark ink because white would hardly stand out on it.
    m_alarm_count_high = count_badge("alarm_count_high", HIGH_COLOR, "#FFFFFF");
    m_alarm_count_medium = count_badge("alarm_count_medium", MEDIUM_COLOR, "#1A1A1A");
    m_alarm_count_low = count_badge("alarm_count_low", LOW_COLOR, "#FFFFFF");
    m_alarm_count_high->setToolTip(QStringLiteral("高优先级警报数"));
    m_alarm_count_medium->setToolTip(QStringLiteral("中优先级警报数"));
    m_alarm_count_low->setToolTip(QStringLiteral("低优先级警报数"));
    notices->addWidget(m_alarm_state_banner, 1);
    // A tip gives way to the notices about alarms.
    m_tip_label = new ElidingLabel(m_notice_row);
    m_tip_label->setObjectName(QStringLiteral("header_tip_label"));
    m_tip_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_tip_label->setStyleSheet(QStringLiteral("background: transparent; font-size: 11pt; color: %1;")
                                   .arg(color(CONNECTED_COLOR)));
    m_tip_label->hide();
    notices->addWidget(m_tip_label, 1, Qt::AlignVCenter);
    // With neither shown, the counts stay together at the left; while one
    // is, it takes the room (stretch 0 here gives way to its 1).
    notices->addStretch(0);
    m_unseen_alarm_notice = new QPushButton(m_notice_row);
    m_unseen_alarm_notice->setObjectName(QStringLiteral("unseen_alarm_notice"));
    m_unseen_alarm_notice->setCursor(Qt::PointingHandCursor);
    m_unseen_alarm_notice->setFocusPolicy(Qt::NoFocus); // the page keys belong to the window
    m_unseen_alarm_notice->setToolTip(QStringLiteral("点击查看该设备"));
    m_unseen_alarm_notice->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: #FFFFFF; border: none; border-radius: 8px;"
                       " padding: 2px 12px; font-size: 12pt; font-weight: bold; }"
                       "QPushButton:hover { background: #E0262A; }")
            .arg(color(ALARM_COLOR)));
    m_unseen_alarm_notice->hide();
    notices->addWidget(m_unseen_alarm_notice, 0, Qt::AlignRight | Qt::AlignVCenter);
    column->addWidget(m_notice_row);
    connect(m_unseen_alarm_notice, &QPushButton::clicked, this, &HeaderBar::unseen_alarm_clicked);
    // Besides filling the banner, this gives the header its fixed height for the first time.
    _update_notice_row();

    connect(m_add_button, &QPushButton::clicked, this, &HeaderBar::add_device_clicked);
    connect(m_alarm_button, &QPushButton::clicked, this, &HeaderBar::alarm_toggle_clicked);
    connect(m_sound_button, &QPushButton::clicked, this, &HeaderBar::sound_toggle_clicked);
    connect(m_theme_button, &QPushButton::clicked, this, &HeaderBar::theme_toggle_clicked);
    connect(m_fullscreen_button, &QPushButton::clicked, this, &HeaderBar::fullscreen_clicked);
    connect(m_report_button, &QPushButton::clicked, this, &HeaderBar::report_clicked);
    connect(m_settings_button, &QPushButton::clicked, this, &HeaderBar::settings_clicked);
    connect(m_logout_button, &QPushButton::clicked, this, &HeaderBar::logout_clicked);
    // Must come after all widgets are made: the styling uses the branch label without a null
    // check. It also gives the buttons their first icons, since _make_icon_button() sets none.
    restyle();
}

HeaderBar::~HeaderBar() = default;

// Both halves skip whatever already has the right look, so calling this without a change of theme
// costs little.
void HeaderBar::restyle()
{
    update_icons_for_theme();
    apply_header_styles_for_theme();
}

void HeaderBar::set_branch_name(const QString &text)
{
    // The centre's and branch's names come from its server.
    m_branch_label->set_full_text(display_text::cleaned(text));
}

void HeaderBar::set_counts(qsizetype total, int online)
{
    m_total_badge->setText(QStringLiteral("总设备: %1").arg(total));
    m_online_badge->setText(QStringLiteral("在线: %1").arg(online));
}

void HeaderBar::set_not_shown_count(int count)
{
    // Stored before the restyling below, which reads it to choose the badge's colour: at 0 the
    // badge has the same colour as the other counts, from 1 on it is orange.
    m_not_shown_count = count;
    m_not_shown_badge->setText(QStringLiteral("未显示: %1").arg(count));
    apply_header_styles_for_theme();
}

// Names one alarm and counts the others. Room "12", an empty baby name, alarm "X" and more = 2
// give "未显示的警报: 房间 12  宝宝 未命名  X  +2"; with more at 0 or below the suffix is left out.
void HeaderBar::set_unseen_alarm(const QString &room, const QString &baby, const QString &alarm, int more)
{
    QString text = QStringLiteral("未显示的警报: 房间 %1  宝宝 %2  %3")
                       .arg(room.isEmpty() ? QStringLiteral("未设置") : room,
                            baby.isEmpty() ? QStringLiteral("未命名") : baby, alarm);
    if (more > 0)
        text += QStringLiteral("  +%1").arg(more);
    m_unseen_alarm_notice->setText(text);
    m_unseen_alarm_notice->show();
    _update_notice_row();
}

void HeaderBar::clear_unseen_alarm()
{
    m_unseen_alarm_notice->setText(QString());
    m_unseen_alarm_notice->hide();
    _update_notice_row();
}

// Builds the banner anew from the block and mute states and their remaining times. Each setter
// that changes one of these four values calls it, and calling it again without a change does no
// harm.
void HeaderBar::_update_notice_row()
{
    // Each with the time until it ends by itself.
    const auto left = [](int seconds) {
        // A negative value means there is no time to show. 125 seconds become "2:05", the seconds
        // padded to two digits; minutes are not turned into hours, so 3725 seconds read "62:05".
        return seconds < 0 ? QString()
                           : QStringLiteral(" 剩余 %1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    };
    QStringList states;
    if (m_alarm_blocked)
        states.append(QStringLiteral("警报已屏蔽") + left(m_block_left_s));
    if (!m_sound_enabled)
        states.append(QStringLiteral("警报声音已静音") + left(m_mute_left_s));
    // With the block at 125 seconds left and a mute without a time, the banner reads "警报已屏蔽 剩余
    // 2:05  ·  警报声音已静音". With neither state on, the text is empty and the banner hides.
    m_alarm_state_banner->setText(states.join(QStringLiteral("  ·  ")));
    m_alarm_state_banner->setVisible(!states.isEmpty());
    // The row keeps its room while empty: a notice that comes and goes must
    // not move every card (and re-lay the whole grid) each time.
    setFixedHeight(HEIGHT + NOTICE_ROW_HEIGHT);
}

// The flag has to be set first, as both the icon and the banner are chosen from it.
void HeaderBar::set_alarm_blocked(bool blocked)
{
    m_alarm_blocked = blocked;
    update_alarm_icon();
    _update_notice_row();
}

// Takes both times in seconds, negative for none. A time given for a state that is not on is kept
// but not shown; it appears once that state is switched on.
void HeaderBar::set_pause_left(int block_left_s, int mute_left_s)
{
    if (block_left_s == m_block_left_s && mute_left_s == m_mute_left_s)
        return;
    m_block_left_s = block_left_s;
    m_mute_left_s = mute_left_s;
    _update_notice_row();
}

// Each badge is shown only for a count above zero: 2, 0 and 1 show the high and low badges and
// hide the medium one, whose room in the row is then given up.
void HeaderBar::set_alarm_counts(int high, int medium, int low)
{
    const auto show = [](QLabel *badge, const QString &name, int count) {
        badge->setText(QStringLiteral("%1 %2").arg(name).arg(count));
        badge->setVisible(count > 0);
    };
    show(m_alarm_count_high, info_of(AlarmPriority::HIGH).display.toString(), high);
    show(m_alarm_count_medium, info_of(AlarmPriority::MEDIUM).display.toString(), medium);
    show(m_alarm_count_low, info_of(AlarmPriority::LOW).display.toString(), low);
}

// An empty text hides the label, so it takes no part in sharing out the row's width.
void HeaderBar::set_tip(const QString &text)
{
    m_tip_label->set_full_text(text);
    m_tip_label->setVisible(!text.isEmpty());
}

// The sense is the reverse of set_alarm_blocked(): here it is false that puts a notice in the
// banner.
void HeaderBar::set_sound_enabled(bool enabled)
{
    m_sound_enabled = enabled;
    update_sound_icon();
    _update_notice_row();
}

// Changes only the button's tooltip and icon; the window itself is not switched here.
void HeaderBar::set_fullscreen(bool fullscreen)
{
    m_fullscreen = fullscreen;
    m_fullscreen_button->setToolTip(fullscreen ? QStringLiteral("退出全屏 (ESC)") : QStringLiteral("全屏显示 (ESC退出)"));
    update_fullscreen_icon();
}

// Independent of the mute: this notice and the mute text in the banner can show at the same time.
// The reason appears only as a tooltip, and is dropped once sound is available again.
void HeaderBar::set_sound_available(bool ok, const QString &reason)
{
    m_sound_notice->setToolTip(ok ? QString() : reason);
    m_sound_notice->setVisible(!ok);
}

QPushButton *HeaderBar::_make_icon_button(const char *object_name, const QString &tooltip)
{
    auto *button = new QPushButton(this);
    button->setObjectName(QLatin1String(object_name));
    button->setToolTip(tooltip);
    // The same 40 px stand in the sheet below; change both together, or the two sizes will
    // contradict each other.
    button->setFixedSize(40, 40);
    button->setIconSize(QSize(20, 20));
    button->setProperty("class", QStringLiteral("icon-button"));
    button->setFocusPolicy(Qt::NoFocus); // the page keys belong to the window
    // The application sheet pads every push button; an icon button keeps its 40 px square.
    button->setStyleSheet(QStringLiteral(
        "QPushButton { min-width: 40px; max-width: 40px; min-height: 40px; max-height: 40px; padding: 0px;"
        " border: none; border-radius: 8px; background: transparent; }"
        "QPushButton:hover { background: rgba(16, 200, 191, 0.15); }"
        "QPushButton:pressed { background: rgba(16, 200, 191, 0.30); }"));
    return button;
}

// Read from the settings at each call and not kept here, so the next redraw follows a new theme
// without being told of it.
Theme HeaderBar::header_theme() const
{
    return m_settings.theme();
}

// Resolves the icon name for the current theme and sets it if the path differs from the last one.
// Since only paths are compared, a file replaced under the same path is not loaded again.
void HeaderBar::_set_button_icon(QPushButton *button, const QString &icon_name)
{
    if (!button)
        return;
    const QString path = paths::get_theme_icon_path(icon_name, theme_names::name_of(header_theme()));
    // The status tick asks every second; the path names theme and state.
    if (button->property("icon_path").toString() == path)
        return;
    button->setIcon(QIcon(path));
    button->setProperty("icon_path", path);
}

void HeaderBar::update_icons_for_theme()
{
    // An exception must not pass through Qt's event loop, so it ends here with a log entry. Icons
    // later in the list then keep their previous look until the next call.
    try {
        update_server_status_icon(m_server_connected ? color(CONNECTED_COLOR) : color(DISCONNECTED_ICON_COLOR));
        _set_button_icon(m_add_button, QStringLiteral("add_device.svg"));
        update_alarm_icon();
        update_sound_icon();
        _set_button_icon(m_theme_button,
                         header_theme() == Theme::Dark ? QStringLiteral("dark.svg") : QStringLiteral("light.svg"));
        update_fullscreen_icon();
        _set_button_icon(m_report_button, QStringLiteral("report.svg"));
        _set_button_icon(m_settings_button, QStringLiteral("setting.svg"));
        _set_button_icon(m_logout_button, QStringLiteral("login_out.svg"));
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("更新图标失败: ") + jsonutil::qs(e.what()));
    }
}

void HeaderBar::update_alarm_icon()
{
    _set_button_icon(m_alarm_button, m_alarm_blocked ? QStringLiteral("alarm_off.svg") : QStringLiteral("alarm_on.svg"));
}

void HeaderBar::update_sound_icon()
{
    _set_button_icon(m_sound_button, m_sound_enabled ? QStringLiteral("sound.svg") : QStringLiteral("nosound.svg"));
}

// The alarm and sound icons follow the present state; this one points to what a press leads to,
// with the minimize icon while in full screen.
void HeaderBar::update_fullscreen_icon()
{
    _set_button_icon(m_fullscreen_button, m_fullscreen ? QStringLiteral("minimize.svg") : QStringLiteral("maximize.svg"));
}

// The key joins theme name and colour, so a change of either draws the icon again, while the
// repeated call with the same pair stops before the file is read.
void HeaderBar::update_server_status_icon(const QString &icon_color)
{
    if (!m_status_icon)
        return;
    const QString key = theme_names::name_of(header_theme()) + QLatin1Char('/') + icon_color;
    if (m_status_icon->property("icon_key").toString() == key)
        return; // already drawn in this theme and colour
    const QImage image =
        _load_svg_with_color(paths::get_theme_icon_path(QStringLiteral("online.svg"), theme_names::name_of(header_theme())), icon_color);
    // The key is not stored in this case, so the next call tries to load the file again.
    if (image.isNull())
        return; // keeps the previous look
    // Fits the drawing into 16 by 16 pixels without distorting it: one of 24 by 12 comes out as 16
    // by 8.
    m_status_icon->setPixmap(
        QPixmap::fromImage(image).scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    m_status_icon->setProperty("icon_color", icon_color);
    m_status_icon->setProperty("icon_key", key);
}

// Draws an SVG file in the given colour and returns a null image when the file cannot be read, is
// not valid SVG or has no size. The caller has to check for that.
QImage HeaderBar::_load_svg_with_color(const QString &svg_path, const QString &svg_color)
{
    try {
        QFile file(svg_path);
        if (!file.open(QIODevice::ReadOnly)) {
            logging::diag(QStringLiteral("读取SVG失败: ") + svg_path);
            return {};
        }
        QString text = QString::fromUtf8(file.readAll());
        // Done in the text before parsing, so one file serves each status colour. Shapes with a
        // colour of their own keep it.
        text.replace(QStringLiteral("currentColor"), svg_color);
        QSvgRenderer renderer(text.toUtf8());
        if (!renderer.isValid()) {
            logging::diag(QStringLiteral("SVG无效: ") + svg_path);
            return {};
        }
        const QSize size = renderer.defaultSize();
        if (size.isEmpty())
            return {};
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined pixels; without this fill they would show wherever the
        // drawing leaves gaps.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
        // Painting has to end before the image is returned, or the painter would still be active
        // on it while it is handed over.
        painter.end();
        return image;
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("加载SVG失败: ") + jsonutil::qs(e.what()));
        return {};
    }
}

// Compares with the last sheet set through this method, not with the one the widget has. A widget
// styled here should therefore not get a sheet directly: the record would go stale and a later
// call could be skipped.
void HeaderBar::_set_sheet(QWidget *widget, const QString &sheet)
{
    // Re-polishing is costly and the tick asks every second: only on change.
    if (!widget || m_sheets.value(widget) == sheet)
        return;
    m_sheets.insert(widget, sheet);
    widget->setStyleSheet(sheet);
}

void HeaderBar::apply_header_styles_for_theme()
{
    try {
        const bool dark = header_theme() == Theme::Dark;
        const QString badge_bg = dark ? QStringLiteral("rgba(255,255,255,0.10)") : QStringLiteral("#F5F5F5");
        // A template for the three count badges: %1 is the background, which depends on the theme,
        // and %2 the text colour.
        const QString badge = QStringLiteral("background: %1; border-radius: 10px; padding: 6px 10px; font-size: 12pt;"
                                             " color: %2;");
        _set_sheet(m_branch_label, QStringLiteral("background: transparent; font-size: 22pt; font-weight: bold; color: %1;")
                                       .arg(dark ? QStringLiteral("#FFFFFF") : QStringLiteral("#4F6967")));
        // At least a few characters of the branch before the "…".
        m_branch_label->ensurePolished();
        // Measured after polishing, when the 22pt bold font of the sheet above is in effect;
        // before that the metrics would belong to the old font and the minimum would be wrong. It
        // is needed because the label's size policy ignores its size hint.
        m_branch_label->setMinimumWidth(m_branch_label->fontMetrics().horizontalAdvance(QStringLiteral("示范分…")));
        _set_sheet(m_total_badge, badge.arg(badge_bg, color(CONNECTED_COLOR)));
        _set_sheet(m_online_badge, badge.arg(badge_bg, color(CONNECTED_COLOR)));
        // Goes through the sheet comparison like the others, so a count going from 3 to 4 restyles
        // nothing, while one going from 0 to 1 does.
        _set_sheet(m_not_shown_badge,
                   badge.arg(badge_bg, m_not_shown_count > 0 ? color(NOT_SHOWN_COLOR) : color(CONNECTED_COLOR)));
        // The object name in the selector keeps the padding and background off the icon and text
        // inside: QLabel is itself a QFrame, so a plain QFrame rule would match them too.
        _set_sheet(m_status_badge, QStringLiteral("QFrame#badge_status { background: %1; border-radius: 10px;"
                                                  " padding: 6px 10px; }")
                                       .arg(badge_bg));
        _set_sheet(m_status_label, QStringLiteral("background: transparent; font-size: 12pt; color: %1;")
                                       .arg(m_server_connected ? color(CONNECTED_COLOR) : color(DISCONNECTED_TEXT_COLOR)));
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("应用标题栏样式失败: ") + jsonutil::qs(e.what()));
    }
}

void HeaderBar::set_server_connected(bool connected)
{
    // Set before the calls below, because the status label's colour is read from this flag, while
    // the icon gets its colour as an argument. A later restyle() takes both from the flag.
    m_server_connected = connected;
    if (m_status_label)
        m_status_label->setText(connected ? QStringLiteral("服务器连接") : QStringLiteral("服务器断开"));
    update_server_status_icon(connected ? color(CONNECTED_COLOR) : color(DISCONNECTED_ICON_COLOR));
    apply_header_styles_for_theme();
}

