/*
 * Builds a modal window for one alarm and runs the callback behind the button the user presses.
 * The constructor settles the theme and caption, stacks a title bar, a scrolling content area and
 * a button row, then applies the style sheet and finally measures the result against the screen.
 * That order matters: the information card reads the caption, and the size hints depend on the
 * fonts in the sheet. Colours go through one lookup keyed by the chosen theme, and the sheet finds
 * its widgets by the object names given while building. Both choices end in the same helper, which
 * runs the callback first and closes afterwards.
 */
#include "ui/dialogs/alarm_action_dialog.h"

#include "utils/logging.h"
#include "utils/paths.h"

#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

// Both themes must carry the same keys, because a missing one reads as an empty string and leaves
// a hole in the style sheet. The badge's background repeats the warning colour as numbers,
// rgba(255, 171, 43, 0.15) for #FFAB2B, so a new warning colour has to be changed there as well.
const QHash<QString, QHash<QString, QString>> AlarmActionDialog::MODERN_COLORS = {
    {QStringLiteral("light"),
     {
         {QStringLiteral("primary"), QStringLiteral("#5B8DEF")},
         {QStringLiteral("secondary"), QStringLiteral("#00D4AA")},
         {QStringLiteral("warning"), QStringLiteral("#FFAB2B")},
         {QStringLiteral("danger"), QStringLiteral("#FF6B6B")},
         {QStringLiteral("bg_primary"), QStringLiteral("#FFFFFF")},
         {QStringLiteral("bg_secondary"), QStringLiteral("#F8F9FA")},
         {QStringLiteral("bg_card"), QStringLiteral("#F0F4F8")},
         {QStringLiteral("text_primary"), QStringLiteral("#1F2937")},
         {QStringLiteral("text_secondary"), QStringLiteral("#6B7280")},
         {QStringLiteral("text_hint"), QStringLiteral("#9CA3AF")},
         {QStringLiteral("border"), QStringLiteral("#E5E7EB")},
         {QStringLiteral("shadow"), QStringLiteral("rgba(0,0,0,0.08)")},
     }},
    {QStringLiteral("dark"),
     {
         {QStringLiteral("primary"), QStringLiteral("#5B8DEF")},
         {QStringLiteral("secondary"), QStringLiteral("#00D4AA")},
         {QStringLiteral("warning"), QStringLiteral("#FFAB2B")},
         {QStringLiteral("danger"), QStringLiteral("#FF6B6B")},
         {QStringLiteral("bg_primary"), QStringLiteral("#1F2937")},
         {QStringLiteral("bg_secondary"), QStringLiteral("#111827")},
         {QStringLiteral("bg_card"), QStringLiteral("#374151")},
         {QStringLiteral("text_primary"), QStringLiteral("#F9FAFB")},
         {QStringLiteral("text_secondary"), QStringLiteral("#D1D5DB")},
         {QStringLiteral("text_hint"), QStringLiteral("#9CA3AF")},
         {QStringLiteral("border"), QStringLiteral("#4B5563")},
         {QStringLiteral("shadow"), QStringLiteral("rgba(0,0,0,0.3)")},
     }},
};

namespace {

// The object name is what the style sheet selects on, so it must match a selector there for the
// label to get its font and colour. Wrapping is off by default; long texts turn it on so that they
// grow in height instead of widening the dialog.
QLabel *make_label(const QString &text, const QString &name, QWidget *parent, bool wrap = false)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setWordWrap(wrap);
    return label;
}

// The value of a device-information member as text, or the fallback when it
// is absent or empty.
QString info_text(const Json &info, const char *key, const QString &fallback)
{
    // Tested before the lookup so that a missing key, or a value that is no object at all, ends in
    // the fallback.
    if (!info.is_object() || !info.contains(key))
        return fallback;
    const Json &value = info[key];
    QString text;
    // A string is taken out directly because dump() would keep its JSON quotes. Other values are
    // dumped, so the number 38 becomes "38", while null leaves the text empty and so gives the
    // fallback.
    if (value.is_string())
        text = jsonutil::qs(value.get<std::string>());
    else if (!value.is_null())
        text = jsonutil::qs(value.dump());
    return text.isEmpty() ? fallback : text;
}

} // namespace

// The theme name is checked here once, so the later colour and icon lookups can rely on m_theme
// being a column of MODERN_COLORS. A name such as "blue" becomes "light".
AlarmActionDialog::AlarmActionDialog(const QString &title, const QString &detail_text, Action ignore_action,
                                     Action todo_action, QWidget *parent, const QString &header_text,
                                     const Json &device_info, const QString &theme)
    : QDialog(parent)
    , m_ignore_action(std::move(ignore_action))
    , m_todo_action(std::move(todo_action))
    , m_theme(MODERN_COLORS.contains(theme) ? theme : QStringLiteral("light"))
{
    // An empty title falls back to the default, and the same text then serves as window title,
    // title bar and caption of the highlighted value.
    const QString shown_title = title.isEmpty() ? QString::fromUtf8(DEFAULT_TITLE) : title;
    // The title is the alarm's message: it names the highlighted reading.
    m_caption = shown_title;
    setObjectName(QStringLiteral("alarm_action_dialog"));
    setWindowTitle(shown_title);
    // Without a window frame there is no system close button, which is why the title bar brings
    // its own.
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowCloseButtonHint);
    setWindowModality(Qt::ApplicationModal);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The title bar and the buttons stay outside the scroll area, so they remain visible however
    // long the content is.
    m_title_bar = _build_title_bar(shown_title);
    layout->addWidget(m_title_bar);
    m_content = _build_content(header_text, detail_text, device_info);
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("contentScroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The content follows the width of the viewport, which makes its labels wrap. With the
    // horizontal bar switched off, text that did not wrap would be cut.
    m_scroll->setWidgetResizable(true);
    m_scroll->setWidget(m_content);
    // Only the scroll area has a stretch factor, so extra height goes to it and not to the title
    // bar or the buttons.
    layout->addWidget(m_scroll, 1);
    m_buttons = _build_buttons();
    layout->addWidget(m_buttons);
    // Must come after the widgets exist and have their names and "role" properties, and before the
    // measuring below, which needs the final fonts and paddings.
    _apply_style();

    // The dialog opens centred on its parent, so it must fit the parent's screen.
    const QScreen *screen = parent && parent->screen() ? parent->screen() : QGuiApplication::primaryScreen();
    // With no screen at all the size falls back to the fixed minimum, and the invalid rectangle
    // tells fit_to_screen to set no upper limit.
    if (screen)
        fit_to_screen(screen->size(), screen->availableGeometry());
    else
        fit_to_screen(std::nullopt, QRect());
}

AlarmActionDialog::~AlarmActionDialog() = default;

// Takes half the screen's width and six tenths of its height, each held within fixed bounds. A
// 1920 x 1080 screen gives 960 x 648, raised to 960 x 700; a 2560 x 1440 screen gives 1280 x 864,
// lowered to 1100 x 864.
QSize AlarmActionDialog::minimum_size_for_screen(std::optional<QSize> screen_size)
{
    // isValid() still accepts a side of 0, so isEmpty() is asked too.
    if (!screen_size || !screen_size->isValid() || screen_size->isEmpty())
        return {850, 700};
    const int width = static_cast<int>(screen_size->width() * 0.5);
    const int height = static_cast<int>(screen_size->height() * 0.6);
    return {std::clamp(width, 850, 1100), std::clamp(height, 700, 950)};
}

// Works out the width first and the height from it, since wrapped text needs more lines in a
// narrower window. Calling it again for another screen replaces the old limits before resizing.
void AlarmActionDialog::fit_to_screen(std::optional<QSize> screen_size, const QRect &available)
{
    // Makes Qt apply the style sheet now; before the first show the size hints could otherwise
    // come from the default fonts.
    ensurePolished();
    QSize min_size = minimum_size_for_screen(screen_size);
    QSize max_size(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // The minimum is cut down to the available area, so it can't exceed the maximum. With 800 x
    // 560 available, the 850 x 700 minimum becomes 800 x 560. The std::clamp below depends on
    // this, as its lower bound must not be above its upper one.
    if (available.isValid()) {
        min_size = min_size.boundedTo(available.size());
        max_size = available.size();
    }
    setMinimumSize(min_size);
    setMaximumSize(max_size);
    // The content's own hint counts because there is no horizontal scroll bar to reach what would
    // stick out, and the button row must fit both buttons side by side.
    const int wanted_width =
        std::max({min_size.width(), m_content->sizeHint().width(), m_buttons->sizeHint().width()});
    const int target_width = std::min(wanted_width, max_size.width());
    // The scroll area's own hint is capped by Qt; ask the content for the
    // height it needs at this width, so a tall screen shows it unscrolled.
    const int content_height =
        m_content->hasHeightForWidth() ? m_content->heightForWidth(target_width) : m_content->sizeHint().height();
    // A fixed or minimum height is not part of sizeHint(), so the larger of the two is used. The
    // title bar's 80 px come in this way.
    const auto height_of = [](const QWidget *part) {
        return std::max(part->sizeHint().height(), part->minimumHeight());
    };
    // The sum is the height at which nothing scrolls. Parts of 80, 600 and 150 px want 830, which
    // is kept between limits of 700 and 1040; on a screen with only 728 px available the dialog
    // gets 728 and the content scrolls.
    const int wanted = height_of(m_title_bar) + content_height + height_of(m_buttons);
    resize(target_width, std::clamp(wanted, min_size.height(), max_size.height()));
}

// An unknown key gives an empty string and no error, so a typing mistake shows up only as a
// missing colour.
QString AlarmActionDialog::c(const char *key) const
{
    return MODERN_COLORS.value(m_theme).value(QString::fromLatin1(key));
}

// The bar's fixed height is also what fit_to_screen reads back as its minimum height.
QWidget *AlarmActionDialog::_build_title_bar(const QString &title)
{
    auto *bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("titleBar"));
    bar->setFixedHeight(80);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(32, 0, 32, 0);
    row->setSpacing(16);
    row->addWidget(make_label(title, QStringLiteral("title_label"), bar));
    row->addStretch();
    auto *close = new QPushButton(QStringLiteral("✕"), bar);
    close->setObjectName(QStringLiteral("close_button"));
    close->setFixedSize(48, 48);
    close->setCursor(Qt::PointingHandCursor);
    // Keeps the keyboard focus off the close button, so Tab or a click does not move the focus
    // there.
    close->setFocusPolicy(Qt::NoFocus);
    // Closing this way rejects the dialog without running either action.
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(close);
    return bar;
}

// Puts the badge beside the texts, then the optional card, the separator and the prompt. Empty
// header or detail texts get no label, so they leave no gap in the spacing.
QWidget *AlarmActionDialog::_build_content(const QString &header_text, const QString &detail_text,
                                           const Json &device_info)
{
    auto *content = new QFrame(this);
    content->setObjectName(QStringLiteral("contentFrame"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(40, 36, 40, 36);
    column->setSpacing(28);

    auto *top = new QHBoxLayout();
    top->setSpacing(24);
    auto *badge = make_label(QString(), QStringLiteral("warning_badge"), content);
    // The sheet's 60 px corner radius is half of this side, which is what makes the badge round;
    // change both together.
    badge->setFixedSize(120, 120);
    badge->setAlignment(Qt::AlignCenter);
    _draw_warning_badge(badge);
    top->addWidget(badge, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout();
    texts->setSpacing(16);
    if (!header_text.isEmpty())
        texts->addWidget(make_label(header_text, QStringLiteral("header_label"), content, true));
    if (!detail_text.isEmpty())
        texts->addWidget(make_label(detail_text, QStringLiteral("detail_label"), content, true));
    // Holds short texts at the top, level with the badge, instead of spreading them over its
    // height.
    texts->addStretch();
    top->addLayout(texts, 1);
    column->addLayout(top);

    if (device_info.is_object() && !device_info.empty())
        column->addWidget(_build_device_info_card(device_info));

    auto *line = new QFrame(content);
    line->setObjectName(QStringLiteral("separator_line"));
    line->setFrameShape(QFrame::NoFrame);
    // 2 px drawn, 20 px of margin above and below it (see the sheet).
    line->setFixedHeight(2 + 2 * 20);
    column->addWidget(line);
    column->addWidget(make_label(QStringLiteral("请选择如何处理此警报："), QStringLiteral("hint_label"), content));
    // Takes up the spare height when the viewport is taller than the content, so the rows above
    // keep their spacing.
    column->addStretch();
    return content;
}

// Lays the values out on four columns: room and baby share the first row with two columns each,
// the MAC and the alarm value take a full row each. Missing values show a placeholder, except the
// alarm value, whose row is left out.
QWidget *AlarmActionDialog::_build_device_info_card(const Json &device_info)
{
    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("deviceInfoCard"));
    auto *grid = new QGridLayout(card);
    grid->setContentsMargins(28, 24, 28, 24);
    grid->setSpacing(20);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);

    // Puts a caption over its value in one grid cell. Names are built from the given stem, so
    // "info_room" yields "info_room_caption" and "info_room_value".
    const auto add_item = [card, grid](const QString &caption, const QString &value, const QString &name, int row,
                                       int col, int span, bool highlighted) {
        auto *item = new QVBoxLayout();
        item->setSpacing(8);
        auto *caption_label = make_label(caption, name + QStringLiteral("_caption"), card);
        // The sheet tells captions, values and the highlight apart by this property. It is set
        // before the sheet is applied; a later change would not restyle the label by itself.
        caption_label->setProperty("role", QStringLiteral("caption"));
        item->addWidget(caption_label);
        auto *value_label = make_label(value, name + QStringLiteral("_value"), card, true);
        value_label->setProperty("role", highlighted ? QStringLiteral("highlight") : QStringLiteral("value"));
        item->addWidget(value_label);
        grid->addLayout(item, row, col, 1, span);
    };
    add_item(QStringLiteral("📍 房间"), info_text(device_info, "room", QStringLiteral("未设置")),
             QStringLiteral("info_room"), 0, 0, 2, false);
    add_item(QStringLiteral("👶 宝宝"), info_text(device_info, "baby_name", QStringLiteral("未设置")),
             QStringLiteral("info_baby"), 0, 2, 2, false);
    add_item(QStringLiteral("📱 设备MAC"), info_text(device_info, "mac", QStringLiteral("未知")),
             QStringLiteral("info_mac"), 1, 0, 4, false);
    // The empty fallback makes an absent, null or empty value look the same, and each of them
    // skips the row.
    const QString alarm_value = info_text(device_info, "alarm_value", QString());
    if (!alarm_value.isEmpty())
        add_item(m_caption, alarm_value, QStringLiteral("info_alarm"), 2, 0, 4, true);
    return card;
}

// Renders the icon at the screen's pixel density and falls back to an exclamation mark when it
// can't be read.
void AlarmActionDialog::_draw_warning_badge(QLabel *badge) const
{
    // The theme's warning triangle in the warning colour; a text glyph at
    // 64 pt does not fit the 120 px circle.
    QFile file(paths::get_theme_icon_path(QString::fromLatin1(WARNING_ICON), m_theme));
    QString svg;
    // A file that can't be opened leaves the text empty, which the renderer then reports as
    // invalid, so one check below covers both failures.
    if (file.open(QIODevice::ReadOnly))
        svg = QString::fromUtf8(file.readAll());
    // The renderer takes no colour from the label, so the placeholder in the file is replaced by
    // the theme's colour before parsing.
    svg.replace(QLatin1String("currentColor"), c("warning"));
    QSvgRenderer renderer(svg.toUtf8());
    badge->setProperty("icon_path", file.fileName());
    if (!renderer.isValid()) {
        logging::diag(QStringLiteral("[AlarmActionDialog] warning icon unreadable: %1").arg(file.fileName()));
        // Drawn with the 48pt bold font the sheet sets for the badge, which otherwise goes unused.
        badge->setText(QStringLiteral("!"));
        return;
    }
    constexpr int ICON_SIZE = 72; // well inside the circle, clear of its curve
    const qreal ratio = badge->devicePixelRatioF();
    // At a ratio of 1.5 the 72 px icon is drawn on 108 real pixels. The same ratio is set on the
    // pixmap afterwards, so it still takes up 72 logical pixels but stays sharp.
    const int pixels = static_cast<int>(std::lround(ICON_SIZE * ratio));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it must be cleared before painting on it.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    // The painter has to let go of the image before it is turned into a pixmap.
    painter.end();
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(ratio);
    badge->setPixmap(pixmap);
}

QWidget *AlarmActionDialog::_build_buttons()
{
    auto *frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("buttonFrame"));
    auto *row = new QHBoxLayout(frame);
    row->setContentsMargins(40, 32, 40, 40);
    row->setSpacing(24);

    auto *ignore = new QPushButton(QStringLiteral("忽略"), frame);
    ignore->setObjectName(QStringLiteral("ignore_button"));
    ignore->setMinimumSize(220, 70);
    auto *todo = new QPushButton(QStringLiteral("加入待办"), frame);
    todo->setObjectName(QStringLiteral("todo_button"));
    todo->setMinimumSize(240, 70);
    for (QPushButton *button : {ignore, todo}) {
        button->setCursor(Qt::PointingHandCursor);
        // Push buttons in a dialog are auto-default unless told otherwise; with that on, Enter
        // could press whichever choice has the focus.
        button->setAutoDefault(false);
        row->addWidget(button, 1);
    }
    // The lambdas read the member when clicked, and the short name only serves to mark a failure
    // in the log.
    connect(ignore, &QPushButton::clicked, this, [this] { _run_and_accept(m_ignore_action, "ignore"); });
    connect(todo, &QPushButton::clicked, this, [this] { _run_and_accept(m_todo_action, "todo"); });
    return frame;
}

// An empty action is allowed and simply skipped. The action finishes before the dialog closes, so
// a slow one keeps the window on the screen. An exception derived from std::exception is logged
// here and does not travel on into Qt's event handling.
void AlarmActionDialog::_run_and_accept(const Action &action, const char *which)
{
    // The dialog must close whatever the action does: a nurse is waiting on it.
    if (action) {
        try {
            action();
        } catch (const std::exception &e) {
            logging::diag(QStringLiteral("[AlarmActionDialog] %1 action failed: %2")
                              .arg(QString::fromLatin1(which), QString::fromUtf8(e.what())));
        }
    }
    accept();
}

// Selectors use the object names and "role" values set by the build functions, so a renamed widget
// silently loses its look.
void AlarmActionDialog::_apply_style()
{
    // Sizes travel in the sheet too: an application sheet with a QWidget
    // font-size would otherwise win over setFont.
    const QString sheet = QStringLiteral(
        "QDialog#alarm_action_dialog { background: %1; border-radius: 20px; }"
        "QFrame#titleBar { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %1, stop:1 %2);"
        " border: none; border-bottom: 2px solid %3; border-top-left-radius: 20px; border-top-right-radius: 20px; }"
        "QLabel#title_label { font-size: 22pt; font-weight: bold; color: %4; background: transparent; }"
        "QPushButton#close_button { font-size: 20pt; font-weight: bold; color: %5; background: transparent;"
        " border: none; border-radius: 24px; padding: 0px; min-height: 0px; }"
        "QPushButton#close_button:hover { background: %2; color: %6; }"
        "QPushButton#close_button:pressed { background: %3; }"
        "QFrame#contentFrame { background: %1; border: none; border-radius: 0px; }"
        "QScrollArea#contentScroll { background: %1; border: none; }"
        "QScrollArea#contentScroll QScrollBar:vertical { background: %2; width: 12px; border-radius: 6px;"
        " margin: 0px; }"
        "QScrollArea#contentScroll QScrollBar::handle:vertical { background: %3; min-height: 40px;"
        " border-radius: 6px; }"
        "QScrollArea#contentScroll QScrollBar::add-line:vertical,"
        " QScrollArea#contentScroll QScrollBar::sub-line:vertical { height: 0px; }"
        "QLabel#warning_badge { font-size: 48pt; font-weight: bold; color: %7; background: rgba(255, 171, 43, 0.15);"
        " border-radius: 60px; }"
        "QLabel#header_label { font-size: 22pt; font-weight: bold; color: %4; background: transparent; }"
        "QLabel#detail_label { font-size: 18pt; color: %5; background: transparent; }"
        "QFrame#deviceInfoCard { background: %8; border: none; border-radius: 16px; padding: 24px; }"
        "QFrame#deviceInfoCard QLabel[role=\"caption\"] { background: transparent; font-size: 16pt;"
        " font-weight: bold; color: %5; }"
        "QFrame#deviceInfoCard QLabel[role=\"value\"] { background: transparent; font-size: 18pt; color: %4; }"
        "QFrame#deviceInfoCard QLabel[role=\"highlight\"] { background: transparent; font-size: 20pt;"
        " font-weight: bold; color: %6; }"
        "QFrame#separator_line { background: %3; border: none; margin: 20px 0px; }"
        "QLabel#hint_label { font-size: 17pt; color: %9; background: transparent; }"
        "QFrame#buttonFrame { background: %2; border: none; border-top: 2px solid %3;"
        " border-bottom-left-radius: 20px; border-bottom-right-radius: 20px; }"
        "QPushButton#ignore_button, QPushButton#todo_button { font-size: 19pt; font-weight: bold;"
        " min-height: 70px; border-radius: 16px; padding: 18px 36px; }"
        "QPushButton#ignore_button { background: %2; color: %4; border: 3px solid %3; }"
        "QPushButton#ignore_button:hover { background: %3; border: 3px solid %5; }"
        "QPushButton#ignore_button:pressed { background: %9; }"
        "QPushButton#todo_button { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 %10, stop:1 %11);"
        " color: #FFFFFF; border: none; }"
        "QPushButton#todo_button:hover { background: qlineargradient(x1:0, y1:0, x2:0, y2:1,"
        " stop:0 %11, stop:1 %10); }"
        "QPushButton#todo_button:pressed { background: %10; }")
                              .arg(c("bg_primary"), c("bg_secondary"), c("border"), c("text_primary"),
                                   c("text_secondary"), c("danger"), c("warning"), c("bg_card"), c("text_hint"))
                              .arg(c("primary"), c("secondary"));
    // The first arg() call takes nine colours for %1 to %9, the second fills the %10 and %11 that
    // remain. The order of the arguments is the numbering: %3 is the border, %6 danger, %10
    // primary. A colour inserted in the middle shifts all placeholders after it.
    setStyleSheet(sheet);
}
