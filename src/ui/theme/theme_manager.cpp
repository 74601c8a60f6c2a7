/*
 * Turns a light or dark choice into Qt style sheets, either for the whole application or for one
 * window. Both ways take their text from one place, which prefers a qss file on disk and falls
 * back to a sheet built from the palettes. The application way replaces the global sheet; the
 * window way keeps the dark rules on the window and flips a property, so that a later switch can
 * do with a partial repolish. The remembered theme is set before any sheet is touched and the
 * signal is sent last, so slots see both finished.
 */
#include "theme_manager.h"

#include "theme_stylesheets.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QStyle>
#include <QWidget>

// The @T tokens of the style sheet template look these up by exact key. QMap::value() gives an
// empty string for an unknown key, so renaming one here blanks a colour without any error.
const ColorTable THEME_COLORS = {
    {QStringLiteral("PRIMARY"), QStringLiteral("#10C8BF")},
    {QStringLiteral("PRIMARY_HOVER"), QStringLiteral("#0EB4AC")},
    {QStringLiteral("PRIMARY_PRESSED"), QStringLiteral("#0C9F98")},
    {QStringLiteral("SECONDARY"), QStringLiteral("#E0F7FA")},
    {QStringLiteral("SECONDARY_HOVER"), QStringLiteral("#B2EBF2")},
    {QStringLiteral("SECONDARY_PRESSED"), QStringLiteral("#80DEEA")},
    {QStringLiteral("BACKGROUND"), QStringLiteral("#FFFFFF")},
    {QStringLiteral("SURFACE"), QStringLiteral("#FFFFFF")},
    {QStringLiteral("SURFACE_VARIANT"), QStringLiteral("#F5F5F5")},
    {QStringLiteral("TEXT_PRIMARY"), QStringLiteral("#212121")},
    {QStringLiteral("TEXT_SECONDARY"), QStringLiteral("#757575")},
    {QStringLiteral("TEXT_DISABLED"), QStringLiteral("#9E9E9E")},
    {QStringLiteral("TEXT_ON_PRIMARY"), QStringLiteral("#FFFFFF")},
    {QStringLiteral("BORDER"), QStringLiteral("#BDBDBD")},
    {QStringLiteral("BORDER_LIGHT"), QStringLiteral("#E0E0E0")},
    {QStringLiteral("BORDER_FOCUS"), QStringLiteral("#10C8BF")},
    {QStringLiteral("SUCCESS"), QStringLiteral("#10C8BF")},
    {QStringLiteral("WARNING"), QStringLiteral("#F59E0B")},
    {QStringLiteral("ERROR"), QStringLiteral("#FF5C50")},
    {QStringLiteral("INFO"), QStringLiteral("#3B82F6")},
    {QStringLiteral("ONLINE"), QStringLiteral("#10C8BF")},
    {QStringLiteral("OFFLINE"), QStringLiteral("#FF5C50")},
    {QStringLiteral("ALARM"), QStringLiteral("#FF5C50")},
};

const ColorTable LIGHT_THEME_COLORS = {
    {QStringLiteral("PRIMARY"), QStringLiteral("#10C8BF")},
    {QStringLiteral("ERROR"), QStringLiteral("#FF5C50")},
    {QStringLiteral("WARNING"), QStringLiteral("#FF9800")},
    {QStringLiteral("BG_PRIMARY"), QStringLiteral("#FFFFFF")},
    {QStringLiteral("BG_SECONDARY"), QStringLiteral("#F5F5F5")},
    {QStringLiteral("BG_TERTIARY"), QStringLiteral("#E0E0E0")},
    {QStringLiteral("BG_OVERLAY"), QStringLiteral("#FFFFFF")},
    {QStringLiteral("TEXT_PRIMARY"), QStringLiteral("#212121")},
    {QStringLiteral("TEXT_NORMAL"), QStringLiteral("#212121")},
    {QStringLiteral("TEXT_SECONDARY"), QStringLiteral("#757575")},
    {QStringLiteral("TEXT_DISABLED"), QStringLiteral("#9E9E9E")},
    {QStringLiteral("TEXT_PLACEHOLDER"), QStringLiteral("#BDBDBD")},
    {QStringLiteral("BORDER_DEFAULT"), QStringLiteral("#BDBDBD")},
    {QStringLiteral("BORDER_STRONG"), QStringLiteral("#9E9E9E")},
    {QStringLiteral("HOVER_OVERLAY"), QStringLiteral("rgba(0,0,0,0.04)")},
    {QStringLiteral("PRESSED_OVERLAY"), QStringLiteral("rgba(0,0,0,0.08)")},
};

// Reaches the built-in dark sheet only through make_dark_colors(), which renames the keys; a
// colour added here has no effect there until it is mapped.
const ColorTable DARK_THEME_COLORS = {
    {QStringLiteral("BACKGROUND"), QStringLiteral("#232323")},
    {QStringLiteral("SURFACE"), QStringLiteral("#161819")},
    {QStringLiteral("DEEP_SURFACE"), QStringLiteral("rgba(22,24,25,0.65)")},
    {QStringLiteral("TEXT_PRIMARY"), QStringLiteral("#FFFFFF")},
    {QStringLiteral("TEXT_NORMAL"), QStringLiteral("#FFFFFF")},
    {QStringLiteral("TEXT_SECONDARY"), QStringLiteral("rgba(255,255,255,0.65)")},
    {QStringLiteral("TEXT_HINT"), QStringLiteral("rgba(255,255,255,0.85)")},
    {QStringLiteral("DIVIDER"), QStringLiteral("#C6C6C6")},
    {QStringLiteral("SUCCESS"), QStringLiteral("#10C8BF")},
    {QStringLiteral("WARNING"), QStringLiteral("#FFC107")},
    {QStringLiteral("ERROR"), QStringLiteral("#FF5C50")},
    {QStringLiteral("OVERLAY_LIGHT"), QStringLiteral("rgba(255,255,255,0.12)")},
    {QStringLiteral("OVERLAY_LIGHTER"), QStringLiteral("rgba(255,255,255,0.10)")},
};

namespace {

// Maps the light palette to the lower-case names shared by both themes. Colours without a palette
// key, such as the hover shade, are literals. So is warning, which gives #F59E0B and not the
// palette's #FF9800. A key added here needs a partner in make_dark_colors(), because
// get_current_colors() swaps one map for the other under the same keys.
ColorTable make_light_colors()
{
    const ColorTable &l = LIGHT_THEME_COLORS;
    return {
        {QStringLiteral("primary"), l.value(QStringLiteral("PRIMARY"))},
        {QStringLiteral("primary_hover"), QStringLiteral("#0EB4AC")},
        {QStringLiteral("primary_pressed"), QStringLiteral("#0C9F98")},
        {QStringLiteral("secondary"), QStringLiteral("#E0F7FA")},
        {QStringLiteral("secondary_hover"), QStringLiteral("#B2EBF2")},
        {QStringLiteral("background"), l.value(QStringLiteral("BG_PRIMARY"))},
        {QStringLiteral("surface"), l.value(QStringLiteral("BG_PRIMARY"))},
        {QStringLiteral("surface_variant"), l.value(QStringLiteral("BG_SECONDARY"))},
        {QStringLiteral("text_primary"), l.value(QStringLiteral("TEXT_PRIMARY"))},
        {QStringLiteral("text_secondary"), l.value(QStringLiteral("TEXT_SECONDARY"))},
        {QStringLiteral("text_disabled"), l.value(QStringLiteral("TEXT_DISABLED"))},
        {QStringLiteral("text_on_primary"), QStringLiteral("#FFFFFF")},
        {QStringLiteral("border"), l.value(QStringLiteral("BORDER_DEFAULT"))},
        {QStringLiteral("border_light"), l.value(QStringLiteral("BG_TERTIARY"))},
        {QStringLiteral("border_focus"), l.value(QStringLiteral("PRIMARY"))},
        {QStringLiteral("success"), l.value(QStringLiteral("PRIMARY"))},
        {QStringLiteral("warning"), QStringLiteral("#F59E0B")},
        {QStringLiteral("error"), l.value(QStringLiteral("ERROR"))},
        {QStringLiteral("info"), QStringLiteral("#3B82F6")},
        {QStringLiteral("online"), l.value(QStringLiteral("PRIMARY"))},
        {QStringLiteral("offline"), l.value(QStringLiteral("ERROR"))},
        {QStringLiteral("alarm"), l.value(QStringLiteral("ERROR"))},
    };
}

// The accent comes from SUCCESS, so primary, border_focus, success and online resolve to #10C8BF,
// as they do in the light map. These values fill the @D tokens of the dark overrides, so they must
// be in a form that style sheets accept.
ColorTable make_dark_colors()
{
    const ColorTable &d = DARK_THEME_COLORS;
    return {
        {QStringLiteral("primary"), d.value(QStringLiteral("SUCCESS"))},
        {QStringLiteral("primary_hover"), QStringLiteral("#33D4CB")},
        {QStringLiteral("primary_pressed"), QStringLiteral("#0EB4AC")},
        {QStringLiteral("secondary"), QStringLiteral("rgba(16,200,191,0.12)")},
        {QStringLiteral("secondary_hover"), QStringLiteral("rgba(16,200,191,0.20)")},
        {QStringLiteral("background"), d.value(QStringLiteral("BACKGROUND"))},
        {QStringLiteral("surface"), d.value(QStringLiteral("SURFACE"))},
        {QStringLiteral("surface_variant"), d.value(QStringLiteral("DEEP_SURFACE"))},
        {QStringLiteral("text_primary"), d.value(QStringLiteral("TEXT_PRIMARY"))},
        {QStringLiteral("text_secondary"), d.value(QStringLiteral("TEXT_SECONDARY"))},
        // Deliberately the brighter hint colour.
        {QStringLiteral("text_disabled"), d.value(QStringLiteral("TEXT_HINT"))},
        {QStringLiteral("text_on_primary"), QStringLiteral("#FFFFFF")},
        {QStringLiteral("border"), d.value(QStringLiteral("DIVIDER"))},
        {QStringLiteral("border_light"), QStringLiteral("rgba(198,198,198,0.5)")},
        {QStringLiteral("border_focus"), d.value(QStringLiteral("SUCCESS"))},
        {QStringLiteral("success"), d.value(QStringLiteral("SUCCESS"))},
        {QStringLiteral("warning"), QStringLiteral("#F59E0B")},
        {QStringLiteral("error"), d.value(QStringLiteral("ERROR"))},
        {QStringLiteral("info"), QStringLiteral("#3B82F6")},
        {QStringLiteral("online"), d.value(QStringLiteral("SUCCESS"))},
        {QStringLiteral("offline"), d.value(QStringLiteral("ERROR"))},
        {QStringLiteral("alarm"), d.value(QStringLiteral("ERROR"))},
    };
}

} // namespace

// Builds the maps from the global palettes. A manager must therefore not be a global object in
// another source file, where its constructor might run before the palettes exist.
ThemeManager::ThemeManager(QObject *parent)
    : QObject(parent)
    , m_light_colors(make_light_colors())
    , m_dark_colors(make_dark_colors())
{
}

// The reference names one fixed map and does not follow a switch: a caller that kept it from the
// light theme goes on reading light colours and has to fetch it again after theme_changed.
const ColorTable &ThemeManager::get_current_colors() const
{
    return m_theme == Theme::Dark ? m_dark_colors : m_light_colors;
}

void ThemeManager::apply_light_theme(QApplication *app)
{
    apply_theme(Theme::Light, app);
}

void ThemeManager::apply_dark_theme(QApplication *app)
{
    apply_theme(Theme::Dark, app);
}

// m_theme is set first because setStyleSheet() restyles widgets synchronously, and code reached
// from there may ask for the theme. There is no shortcut for an unchanged theme: a repeated call
// sets the sheet and emits again.
void ThemeManager::apply_theme(Theme theme, QApplication *app)
{
    m_theme = theme;
    if (!app)
        app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (app)
        app->setStyleSheet(theme_sheet(theme));
    emit theme_changed(current_theme());
}

// Starts from the remembered theme, which set_theme() can change without applying it, and not from
// the sheet on screen.
void ThemeManager::toggle_theme()
{
    apply_theme(m_theme == Theme::Light ? Theme::Dark : Theme::Light);
}

void ThemeManager::load_theme(const QString &theme_name, QApplication *app)
{
    if (!app)
        app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    app->setStyleSheet(theme_sheet(theme_names::parse(theme_name)));
}

// Reads the file again on each call and caches nothing, so an edited qss file takes effect the
// next time a theme is applied. The failures handled here are logged and end in the built-in
// sheet.
QString ThemeManager::theme_sheet(Theme theme) const
{
    const bool dark = theme == Theme::Dark;
    const QString path = paths::get_qss_path(dark ? QStringLiteral("dark.qss") : QStringLiteral("light.qss"));
    const auto built_in = [&] { return dark ? _generate_dark_stylesheet() : _generate_light_stylesheet(); };

    try {
        if (!QFileInfo::exists(path)) {
            logging::diag(QStringLiteral("样式文件不存在，使用内置样式: ") + path);
            return built_in();
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            logging::diag(QStringLiteral("无法读取样式文件，使用内置样式: ") + path + QStringLiteral(" (")
                          + file.errorString() + QLatin1Char(')'));
            return built_in();
        }
        const QByteArray bytes = file.readAll();
        // readAll() returns the bytes it got before a failure, so without this test a cut-off
        // sheet would be applied.
        if (file.error() != QFileDevice::NoError) {
            logging::diag(QStringLiteral("读取样式文件失败，使用内置样式: ") + path + QStringLiteral(" (")
                          + file.errorString() + QLatin1Char(')'));
            return built_in();
        }
        // An empty file is applied as it is: it clears the style sheet.
        logging::diag(QStringLiteral("已加载样式文件: ") + path);
        return QString::fromUtf8(bytes);
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("应用样式失败，使用内置样式: ") + QString::fromUtf8(e.what()));
        return built_in();
    }
}

namespace {

// What QWidget::setStyleSheet does to a tree, without entering the widgets
// that keep their own theme look (the ward's cards, hundreds of widgets).
void repolish_tree(QWidget *widget)
{
    // The return skips the whole subtree, not just this widget, so a widget with the property is
    // also responsible for its children.
    if (widget->property(ThemeManager::OWN_THEME_LOOK).toBool())
        return;
    QStyle *style = widget->style();
    // Changing a dynamic property does not make Qt match the selectors again; unpolishing and
    // polishing does. The event then lets the widget react as it would to a new sheet.
    style->unpolish(widget);
    style->polish(widget);
    QEvent change(QEvent::StyleChange);
    QCoreApplication::sendEvent(widget, &change);
    widget->update();
    const QObjectList children = widget->children();
    for (QObject *child : children) {
        if (child->isWidgetType())
            repolish_tree(static_cast<QWidget *>(child));
    }
}

} // namespace

// With unchanged qss files and an unstyled start, the first dark call sets the light sheet on the
// application and the scoped sheet on the window, and Qt polishes the tree by itself. The next
// call, for light, finds both sheets already in place, sees that was_dark differs and only walks
// the window's tree. A call for the theme already shown does neither, yet still emits.
void ThemeManager::apply_theme_to_window(Theme theme, QWidget *window, QApplication *app)
{
    const bool dark = theme == Theme::Dark;
    m_theme = theme;
    if (!app)
        app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (app && window) {
        const QString light = theme_sheet(Theme::Light);
        const QString dark_sheet = theme_sheet(Theme::Dark);
        const QString scoped = theme_stylesheets::scoped_below(dark_sheet, QStringLiteral("[%1=\"dark\"]").arg(QLatin1String(WINDOW_THEME)));
        // Read before the next line overwrites it; afterwards the old look could not be told any
        // more.
        const bool was_dark = theme_names::parse(window->property(WINDOW_THEME).toString()) == Theme::Dark;
        // Must precede the window's setStyleSheet() below, as the scoped selectors match on this
        // property when the sheet is applied. current_theme() already names the new theme because
        // m_theme was set above.
        window->setProperty(WINDOW_THEME, current_theme());
        bool repolished = false;
        // A dark application sheet stays while the theme is dark; any other
        // turns light once, and from then on only the window switches.
        if (app->styleSheet() != light && !(dark && app->styleSheet() == dark_sheet)) {
            app->setStyleSheet(light);
            repolished = true;
        }
        // The window's sheet holds the dark rules below the window's own
        // theme property and is set once; a switch then changes the property
        // and repolishes the window's tree except the parts that restyle
        // themselves.
        if (window->styleSheet() != scoped) {
            window->setStyleSheet(scoped);
            repolished = true;
        }
        // A replaced sheet has already repolished the tree, so another walk would only repeat that
        // work.
        if (!repolished && was_dark != dark)
            repolish_tree(window);
    }
    // Comes last so that widgets marked OWN_THEME_LOOK restyle after the rest of the tree. It is
    // also sent without a window or application.
    emit theme_changed(current_theme());
}

// The effect has no parent until QWidget::setGraphicsEffect() takes ownership. It serves one
// widget at a time, so each widget needs its own.
QGraphicsDropShadowEffect *ThemeManager::create_drop_shadow_effect(qreal blur_radius, qreal offset_x,
                                                                   qreal offset_y, const QColor &color_rgba)
{
    auto *effect = new QGraphicsDropShadowEffect;
    effect->setBlurRadius(blur_radius);
    effect->setOffset(offset_x, offset_y);
    effect->setColor(color_rgba);
    return effect;
}

QString ThemeManager::_generate_light_stylesheet() const
{
    return get_global_qss();
}

// Light rules that the overrides do not outrank stay in force: QPushButton:hover keeps #0EB4AC,
// because its pseudo-state outweighs the plain QPushButton rule repeated later.
QString ThemeManager::_generate_dark_stylesheet() const
{
    return get_global_qss() + theme_stylesheets::dark_overrides(m_dark_colors);
}
