#pragma once

#include "core/settings_keys.h"

#include <QColor>
#include <QMap>
#include <QObject>
#include <QString>

class QApplication;
class QGraphicsDropShadowEffect;
class QWidget;

// Colour strings as Qt style sheets take them: "#RRGGBB" or "rgba(r,g,b,a)".
using ColorTable = QMap<QString, QString>;

// Base palette (the light look): read by windows that style inline with
// fixed colours whatever the theme.
extern const ColorTable THEME_COLORS;
// Light-theme palette (note WARNING differs from THEME_COLORS).
extern const ColorTable LIGHT_THEME_COLORS;
// Dark-theme palette; it has no PRIMARY, the dark accent is SUCCESS.
extern const ColorTable DARK_THEME_COLORS;

// The built-in light style sheet, used when no qss/light.qss is installed.
QString get_global_qss();

// Applies one theme to the whole application as its style sheet. Several
// instances may exist; the style sheet is per application, current_theme and
// theme_changed belong to the instance that applied it.
class ThemeManager final : public QObject
{
    Q_OBJECT

public:
    explicit ThemeManager(QObject *parent = nullptr);
    ~ThemeManager() override = default;
    Q_DISABLE_COPY_MOVE(ThemeManager)

    // Light after construction, whatever the stored setting.
    Theme theme() const { return m_theme; }
    // Its name, "light" or "dark", as icon folders and theme_changed carry it.
    QString current_theme() const { return theme_names::name_of(m_theme); }
    // Sets the remembered theme only; nothing is applied or emitted.
    void set_theme(Theme theme) { m_theme = theme; }
    // The same for a name from outside: "dark", or light for any other.
    void set_current_theme(const QString &name) { m_theme = theme_names::parse(name); }

    // The two maps share the same 22 lower-case keys.
    const ColorTable &light_colors() const { return m_light_colors; }
    const ColorTable &dark_colors() const { return m_dark_colors; }
    // dark_colors when current_theme is "dark", otherwise light_colors.
    const ColorTable &get_current_colors() const;

    // app may be null: the running QApplication is used. Both always set
    // current_theme and emit theme_changed, also without an application.
    void apply_light_theme(QApplication *app = nullptr);
    void apply_dark_theme(QApplication *app = nullptr);
    void apply_theme(Theme theme, QApplication *app = nullptr);
    // Dark when current_theme is "light", else light.
    void toggle_theme();

    // Sets the application style sheet for the theme: qss/dark.qss for "dark",
    // qss/light.qss for any other name, or the built-in sheet when the file is
    // missing or unreadable. Leaves current_theme alone and emits nothing.
    void load_theme(const QString &theme_name, QApplication *app = nullptr);

    // Applies the theme to one window's tree: sets current_theme and emits
    // theme_changed like apply_*_theme. Replacing a sheet repolishes every
    // widget below it (seconds at a full ward), so the application keeps a
    // light sheet, the window carries the dark rules scoped below its
    // WINDOW_THEME property, and a switch changes that property and
    // repolishes the window's tree, skipping widgets whose OWN_THEME_LOOK
    // property is true (they restyle themselves on theme_changed). The
    // application sheet is replaced only when leaving a dark one for light.
    // Dialogs parented to the window take its theme.
    static constexpr const char *WINDOW_THEME = "window_theme";
    static constexpr const char *OWN_THEME_LOOK = "own_theme_look";
    void apply_theme_to_window(Theme theme, QWidget *window, QApplication *app = nullptr);
    // The same for a name from outside ("dark", or light for any other).
    void apply_theme_to_window(const QString &name, QWidget *window, QApplication *app = nullptr)
    {
        apply_theme_to_window(theme_names::parse(name), window, app);
    }

    // A new soft shadow for one widget; the caller owns it.
    static QGraphicsDropShadowEffect *create_drop_shadow_effect(qreal blur_radius = 10, qreal offset_x = 0,
                                                                qreal offset_y = 2,
                                                                const QColor &color_rgba = QColor(0, 0, 0, 25));

    QString _generate_light_stylesheet() const;
    // The global sheet followed by dark overrides (later rules win).
    QString _generate_dark_stylesheet() const;

signals:
    void theme_changed(const QString &theme);

private:
    // The sheet load_theme would set, with its fallbacks.
    QString theme_sheet(Theme theme) const;

    Theme m_theme = Theme::Light;
    ColorTable m_light_colors;
    ColorTable m_dark_colors;
};
