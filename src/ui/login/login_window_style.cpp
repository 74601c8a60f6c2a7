/*
 * Builds the login window's style sheet as one string: shared rules first, then a tail for the
 * chosen theme. Widgets are matched mainly by object name, so renaming one in the window without
 * renaming its selector here drops its styling without an error. The shared part takes its palette
 * from THEME_COLORS by key, while the dark tail mostly uses literal colours to replace it. Nothing
 * is cached, so a theme change needs a new call and the result set again.
 */
#include "login_window_style.h"

#include "ui/theme/theme_manager.h"
#include "utils/paths.h"

namespace {

QString c(const char *key)
{
    return THEME_COLORS.value(QLatin1String(key));
}

// Rules shared by both themes: sizes, fonts and the light colours of the
// base palette. The dark rules follow and win by order.
QString base_rules(const QString &brand_family)
{
    // Stays empty for an empty brand_family; %3 then disappears from the brand_title rule and the
    // title inherits its font family.
    QString family_rule;
    if (!brand_family.isEmpty())
        family_rule = QStringLiteral("font-family: \"%1\";").arg(brand_family);

    // The first arg call fills %1 to %9 together and the second fills the remaining %10 to %13, so
    // a new colour must keep both lists in step with the numbers. Focused edits keep their outer
    // size: 2px border plus 16px padding equals 3px plus 15px, and 60 + 2*2 equals 58 + 2*3, both
    // 64px high. Changing one of these numbers alone makes the field jump on focus.
    return QStringLiteral(R"(
QWidget#login_root { background: %13; }
QWidget#brand_panel {
    background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 %1, stop:1 %2);
    border: none;
}
QWidget#brand_panel QLabel { background: transparent; border: none; }
QLabel#brand_title { color: #FFFFFF; font-size: 48pt; font-weight: bold; %3 }
QLabel#brand_subtitle { color: rgba(255,255,255,0.9); font-size: 20pt; }
QLabel#legal_notice { color: rgba(255,255,255,0.7); font-size: 12pt; }
QWidget#login_card { background: transparent; border: none; }
QWidget#login_card QLabel { background: transparent; border: none; }
QLabel#welcome_title { color: %4; font-size: 32pt; font-weight: bold; }
QLabel#welcome_subtitle { color: %5; font-size: 14pt; }
QLabel#username_label, QLabel#password_label, QLabel#remember_label { color: %4; font-size: 14pt; }
QLineEdit#username_edit, QLineEdit#password_edit {
    font-size: 16pt; color: %4; background: %6;
    border: 2px solid %7; border-radius: 12px; padding: 0 16px;
    min-height: 60px; max-height: 60px;
}
QLineEdit#username_edit:focus, QLineEdit#password_edit:focus {
    border: 3px solid %1; padding: 0 15px; min-height: 58px; max-height: 58px;
}
QLabel#credential_hint { color: %5; font-size: 12pt; }
QPushButton#login_button {
    font-size: 18pt; font-weight: bold; color: %8; background: %1;
    border: none; border-radius: 12px; padding: 0; min-height: 64px; max-height: 64px;
}
QPushButton#login_button:hover { background: %2; }
QPushButton#login_button:pressed { background: %9; }
QPushButton#login_button:disabled { background: %10; color: %5; }
QPushButton#clear_data_button {
    font-size: 11pt; color: %11; background: transparent;
    border: 1px dashed %11; border-radius: 8px; padding: 0 12px; min-height: 34px; max-height: 34px;
}
QPushButton#clear_data_button:hover { background: rgba(255,92,80,0.08); border: 1px solid %11; }
QLabel#stage_label { color: %5; font-size: 12pt; }
QPushButton#login_close_button {
    font-size: 12pt; color: %5; background: transparent;
    border: 1px solid %7; border-radius: 8px; padding: 0 12px; min-height: 34px; max-height: 34px;
}
QPushButton#login_close_button:hover { color: %4; border-color: %4; }
QProgressBar#login_progress, QProgressBar#stage_progress {
    border: none; border-radius: 3px; background: %12; max-height: 6px; min-height: 6px;
}
QProgressBar#login_progress::chunk, QProgressBar#stage_progress::chunk { background: %1; border-radius: 3px; }
)")
        .arg(c("PRIMARY"), c("PRIMARY_HOVER"), family_rule, c("TEXT_PRIMARY"), c("TEXT_SECONDARY"), c("SURFACE"),
             c("BORDER"), c("TEXT_ON_PRIMARY"), c("PRIMARY_PRESSED"))
        .arg(c("TEXT_DISABLED"), c("ERROR"), c("BORDER_LIGHT"), c("SURFACE"));
}

// The white tick drawn in a checked indicator.
QString tick_rule()
{
    // Returns a bare declaration for use inside a :checked block, not a complete rule. The quotes
    // keep a path with spaces in one piece.
    return QStringLiteral("image: url(\"%1\");").arg(paths::get_resource_path(QStringLiteral("Assets/image/checkbox_tick.svg")));
}

// The hover rule sets just the border colour, so a checked box keeps its fill and tick under the
// pointer.
QString light_indicator_rules()
{
    return QStringLiteral(R"(
QCheckBox::indicator { width: 16px; height: 16px; border: 2px solid #BDBDBD; border-radius: 3px; background: #FFFFFF; }
QCheckBox::indicator:checked { background: #10C8BF; border-color: #10C8BF; %1 }
QCheckBox::indicator:hover { border-color: #10C8BF; }
)").arg(tick_rule());
}

// Must come after the base rules, since equal selectors are decided by order. Properties not
// repeated here, such as padding and heights, stay as the base set them. The welcome labels carry
// the login_card prefix because the general card label rule above them would otherwise outrank a
// plain QLabel#welcome_title.
QString dark_rules()
{
    return QStringLiteral(R"(
QDialog#login_window, QWidget#login_root { background: #2D2D2D; }
QWidget#login_card QLabel { color: #EDEDED; }
QWidget#login_card QLabel#welcome_title { color: %1; }
QWidget#login_card QLabel#welcome_subtitle { color: #CCCCCC; }
QLineEdit#username_edit, QLineEdit#password_edit { background: #404040; border: 2px solid #555555; color: #FFFFFF; }
QLineEdit#username_edit:focus, QLineEdit#password_edit:focus { background: #4a4a4a; border: 3px solid %1; }
QCheckBox { color: #EDEDED; }
QCheckBox::indicator { width: 16px; height: 16px; border: 2px solid #C6C6C6; border-radius: 3px; background: #2D2D2D; }
QCheckBox::indicator:checked { background: #10C8BF; border-color: #10C8BF; %2 }
QProgressBar#login_progress, QProgressBar#stage_progress { background: #555555; }
QPushButton#login_close_button { color: #CCCCCC; border-color: #777777; }
QPushButton#login_close_button:hover { color: #FFFFFF; border-color: #FFFFFF; }
)")
        .arg(c("PRIMARY"), tick_rule());
}

} // namespace

QString login_window_stylesheet(Theme theme, const QString &brand_family)
{
    QString sheet = base_rules(brand_family);
    // A theme other than Dark gets the light tail. The dialog background is set in both branches
    // because the base rules colour login_root but not the dialog itself.
    if (theme == Theme::Dark)
        sheet += dark_rules();
    else
        sheet += QStringLiteral("QDialog#login_window { background: %1; }\n").arg(c("SURFACE")) + light_indicator_rules();
    return sheet;
}
