/*
 * Builds the style sheet text. Two templates hold the rules with placeholder tokens, and fill()
 * replaces these with palette colours and image paths; the global sheet serves alone for light and
 * has the dark overrides appended for dark. scoped_below() is a separate pass over finished text:
 * it rewrites the selectors so that a sheet takes effect only on and under widgets carrying a
 * given attribute. It is a small scanner, not a full CSS parser, and relies on flat rules: a
 * selector, then one block in braces. Nothing is cached, so each call pays for the whole text.
 */
#include "theme_stylesheets.h"

#include "utils/paths.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

// Rules of equal specificity: the later one wins. QLabel derives from QFrame
// and every class from QWidget, so the button and label rules follow the
// QWidget and QFrame rules, in the global sheet and again after the dark
// overrides (there without the label colour, which the dark one replaces).
constexpr char16_t BUTTON_BASE[] = uR"QSS(QPushButton {
    background-color: @L.PRIMARY;
    color: #FFFFFF;
    border: none;
    border-radius: 8px;
    padding: 5px 10px;
    font-weight: 500;
    min-height: 20px;
}
)QSS";

// Tokens: @L.KEY (LIGHT_THEME_COLORS), @T.KEY (THEME_COLORS), @D.key (the
// manager's dark map), @URL.file (an image under Assets/image/).
// The tick and chevron are files: Qt style sheets cannot load data: URLs.
constexpr char16_t GLOBAL_TEMPLATE[] = uR"QSS(
QWidget {
    background-color: @L.BG_PRIMARY;
    color: @L.TEXT_PRIMARY;
    font-family: "PingFang SC", "Source Han Sans CN", "Microsoft YaHei", sans-serif;
    font-size: 12px;
}

QFrame {
    background-color: @L.BG_PRIMARY;
    border: 1px solid @L.BG_TERTIARY;
    border-radius: 10px;
}
QFrame[class="card"] {
    border: 1px solid transparent;
    border-radius: 10px;
    background-color: @L.BG_OVERLAY;
}
QFrame[class="card"]:hover {
    border: 1px solid @L.PRIMARY;
    background-color: @L.HOVER_OVERLAY;
}

@BUTTON_BASE
QPushButton:hover { background-color: #0EB4AC; }
QPushButton:pressed { background-color: #0C9F98; }
QPushButton:disabled {
    background-color: @L.BG_TERTIARY;
    color: @L.TEXT_DISABLED;
}
QPushButton[class="secondary"] {
    background-color: #E0F7FA;
    color: @L.PRIMARY;
}
QPushButton[class="secondary"]:hover { background-color: #B2EBF2; }
QPushButton[class="secondary"]:pressed { background-color: #80DEEA; }

QLineEdit {
    border: 1px solid @L.BORDER_DEFAULT;
    border-radius: 6px;
    padding: 6px 8px;
    background-color: @L.BG_PRIMARY;
    color: @L.TEXT_PRIMARY;
    font-size: 14px;
}
QLineEdit:focus { border: 1px solid @L.PRIMARY; }
QLineEdit:hover { border: 1px solid @L.PRIMARY; }

QLabel {
    color: @L.TEXT_PRIMARY;
    background-color: transparent;
    border: none;
}
QLabel[class="title"] {
    font-size: 18px;
    font-weight: bold;
    color: @L.PRIMARY;
}
QLabel[class="subtitle"] {
    font-size: 14px;
    font-weight: 500;
    color: @L.TEXT_SECONDARY;
}
QLabel[class="caption"] {
    font-size: 12px;
    color: @L.TEXT_SECONDARY;
}

QGroupBox {
    border: 1px solid @L.BORDER_DEFAULT;
    border-radius: 8px;
    margin: 10px;
    background-color: @L.BG_PRIMARY;
    padding-top: 15px;
    font-weight: bold;
    color: @L.TEXT_PRIMARY;
}
QGroupBox::title {
    subcontrol-origin: margin;
    left: 10px;
    color: @L.PRIMARY;
    font-size: 14px;
}

QScrollArea {
    border: none;
    background-color: @T.BACKGROUND;
}
QScrollBar:vertical {
    width: 12px;
    background-color: @T.SURFACE_VARIANT;
    border-radius: 6px;
}
QScrollBar::handle:vertical {
    background-color: @T.BORDER;
    border-radius: 6px;
    min-height: 20px;
    margin: 2px;
}
QScrollBar::handle:vertical:hover { background-color: @T.TEXT_SECONDARY; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {
    height: 0px;
    border: none;
    background: none;
}
QScrollBar:horizontal {
    height: 12px;
    background-color: @T.SURFACE_VARIANT;
    border-radius: 6px;
}
QScrollBar::handle:horizontal {
    background-color: @T.BORDER;
    border-radius: 6px;
    min-width: 20px;
    margin: 2px;
}
QScrollBar::handle:horizontal:hover { background-color: @T.TEXT_SECONDARY; }
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal {
    width: 0px;
    border: none;
    background: none;
}

QTabWidget::pane {
    border: 1px solid @T.BORDER;
    border-radius: 8px;
    background-color: @T.SURFACE;
}
QTabBar::tab {
    background-color: @T.SURFACE_VARIANT;
    color: @T.TEXT_SECONDARY;
    border: 1px solid @T.BORDER;
    padding: 8px 16px;
    margin-right: 2px;
    border-top-left-radius: 8px;
    border-top-right-radius: 8px;
}
QTabBar::tab:selected {
    background-color: @T.SURFACE;
    color: @T.PRIMARY;
    border-bottom-color: @T.SURFACE;
    font-weight: bold;
}
QTabBar::tab:hover { background-color: @T.SECONDARY; }

QCheckBox {
    color: @T.TEXT_PRIMARY;
    spacing: 8px;
}
QCheckBox::indicator {
    width: 16px;
    height: 16px;
    border: 2px solid @T.BORDER;
    border-radius: 3px;
    background-color: @T.SURFACE;
}
QCheckBox::indicator:checked {
    background-color: @T.PRIMARY;
    border-color: @T.PRIMARY;
    image: url("@URL.checkbox_tick.svg");
}

QComboBox {
    border: 2px solid @T.BORDER;
    border-radius: 4px;
    padding: 5px;
    background-color: @T.SURFACE;
    color: @T.TEXT_PRIMARY;
    min-width: 100px;
}
QComboBox:hover { border-color: @T.PRIMARY; }
QComboBox::drop-down {
    width: 30px;
    border: none;
}
QComboBox::down-arrow {
    image: url("@URL.combo_chevron.svg");
    width: 12px;
    height: 12px;
}
QComboBox QAbstractItemView {
    border: 1px solid @T.BORDER;
    border-radius: 4px;
    background-color: @T.SURFACE;
    selection-background-color: @T.SECONDARY;
}

QProgressBar {
    border: 2px solid @T.BORDER;
    border-radius: 8px;
    text-align: center;
    background-color: @T.SURFACE;
    color: @T.TEXT_PRIMARY;
}
QProgressBar::chunk {
    background-color: @T.PRIMARY;
    border-radius: 6px;
}

QSlider::groove:horizontal {
    height: 6px;
    border: 1px solid @T.BORDER;
    background-color: @T.SURFACE;
    border-radius: 3px;
}
QSlider::handle:horizontal {
    width: 16px;
    height: 16px;
    border-radius: 8px;
    margin: -6px 0;
    background-color: @T.PRIMARY;
    border: 2px solid @T.PRIMARY;
}
QSlider::handle:horizontal:hover { background-color: @T.PRIMARY_HOVER; }

QSpinBox {
    border: 2px solid @T.BORDER;
    border-radius: 4px;
    padding: 5px;
    background-color: @T.SURFACE;
    color: @T.TEXT_PRIMARY;
}
QSpinBox:focus { border-color: @T.BORDER_FOCUS; }

QStatusBar {
    background-color: @T.SURFACE_VARIANT;
    color: @T.TEXT_SECONDARY;
    border-top: 1px solid @T.BORDER;
}

QDialog {
    background-color: @T.BACKGROUND;
    color: @T.TEXT_PRIMARY;
}

QMessageBox QPushButton {
    min-width: 80px;
    padding: 6px 12px;
}
)QSS";

// Meant to follow the global sheet, not to stand alone: it restates mainly colours and borders,
// and what it leaves out, such as the 10px radius of QFrame, carries over from there. Its comments
// stay in the finished sheet until scoped_below() drops them.
constexpr char16_t DARK_TEMPLATE[] = uR"QSS(
/* dark overrides */
QWidget {
    background-color: @D.background;
    color: @D.text_primary;
}
QFrame {
    background-color: @D.surface;
    border: 1px solid @D.border;
}
QLineEdit {
    background-color: @D.surface;
    border: 2px solid @D.border;
    color: @D.text_primary;
}
QLineEdit:focus { border: 2px solid @D.border_focus; }
QGroupBox {
    background-color: @D.surface;
    border: 1px solid @D.border;
    color: @D.text_primary;
}
QComboBox, QSpinBox {
    background-color: @D.surface;
    border: 2px solid @D.border;
    color: @D.text_primary;
}
/* the open list of a combo box: the light sheet's white rows would carry the dark text colour */
QComboBox QAbstractItemView {
    background-color: @D.surface;
    color: @D.text_primary;
    border: 1px solid @D.border;
    selection-background-color: @D.secondary_hover;
    selection-color: @D.text_primary;
}
QTabWidget::pane {
    background-color: @D.surface;
    border: 1px solid @D.border;
}
QTabBar::tab {
    background-color: @D.surface_variant;
    color: @D.text_secondary;
    border: 1px solid @D.border;
}
QTabBar::tab:selected {
    background-color: @D.surface;
    color: @D.primary;
}
QStatusBar {
    background-color: @D.surface_variant;
    color: @D.text_secondary;
    border-top: 1px solid @D.border;
}

/* the QWidget and QFrame overrides above would win over these */
@BUTTON_BASE
QLabel {
    background-color: transparent;
    border: none;
}
QScrollArea { border: none; }
/* the ward scrolls at its readability floor: no light bars on a dark page */
QScrollBar:vertical, QScrollBar:horizontal { background-color: @D.surface; }
QScrollBar::handle:vertical, QScrollBar::handle:horizontal { background-color: @D.border_light; }
QScrollBar::handle:vertical:hover, QScrollBar::handle:horizontal:hover { background-color: @D.text_secondary; }
QAbstractScrollArea::corner { background-color: @D.background; border: none; }
/* tooltips take the theme too, not the platform's light default */
QToolTip {
    background-color: @D.surface_variant;
    color: @D.text_primary;
    border: 1px solid @D.border;
    padding: 4px;
}
)QSS";

// Copies the text between tokens and puts a value in place of each token, in a single pass.
// Inserted values are not scanned again, so an @ inside one stays literal. A key its table does
// not hold, or an @D token with dark null, leaves nothing behind, which shows up as a declaration
// without a value.
QString fill(QString text, const ColorTable *dark)
{
    // Has to run before the matching, because the button rules bring an @L.PRIMARY token of their
    // own.
    text.replace(QLatin1String("@BUTTON_BASE"), QString::fromUtf16(BUTTON_BASE));
    // The key may contain dots but not end in one: @URL.checkbox_tick.svg gives the kind URL and
    // the key checkbox_tick.svg, while @L.PRIMARY; stops before the semicolon.
    static const QRegularExpression token(QStringLiteral(R"(@(L|T|D|URL)\.([A-Za-z0-9_.]*[A-Za-z0-9_]))"));
    QString out;
    out.reserve(text.size() + text.size() / 4);
    qsizetype last = 0;
    // The match offsets refer to text, so it must stay unchanged during the loop; the result grows
    // in out.
    auto it = token.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        const QString kind = m.captured(1);
        const QString key = m.captured(2);
        if (kind == QLatin1String("L"))
            out += LIGHT_THEME_COLORS.value(key);
        else if (kind == QLatin1String("T"))
            out += THEME_COLORS.value(key);
        else if (kind == QLatin1String("D") && dark)
            out += dark->value(key);
        else if (kind == QLatin1String("URL"))
            out += paths::get_resource_path(QStringLiteral("Assets/image/") + key);
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

} // namespace

// The global template holds no @D tokens, so it needs no dark map; one added there would vanish
// from the sheet.
QString get_global_qss()
{
    return fill(QString::fromUtf16(GLOBAL_TEMPLATE), nullptr);
}

namespace theme_stylesheets {

// Expects the manager's lower-case map, not DARK_THEME_COLORS, whose upper-case keys would match
// none of the @D tokens.
QString dark_overrides(const ColorTable &dark)
{
    return fill(QString::fromUtf16(DARK_TEMPLATE), &dark);
}

// Puts an ancestor carrying the attribute before each selector. With [window_theme="dark"], the
// rule QWidget { color: red; } becomes *[window_theme="dark"] QWidget,
// QWidget[window_theme="dark"] { color: red; }. Both forms add the weight of one attribute, so the
// rules keep their rank among each other and their order still settles ties. Comments are dropped,
// blocks are otherwise copied as written, and an empty sheet gives an empty result.
QString scoped_below(const QString &sheet, const QString &attribute)
{
    // A type with attributes only, such as QWidget or QFrame[class="card"]:
    // such a rule also reaches the widget that carries the attribute itself.
    static const QRegularExpression simple(QStringLiteral(R"(^[A-Za-z_*][A-Za-z0-9_]*(\[[^\]]*\])*$)"));
    const QString ancestor = QLatin1Char('*') + attribute;
    QString out;
    out.reserve(sheet.size() * 2);
    QString selector;
    qsizetype i = 0;
    const qsizetype n = sheet.size();
    // Moves i past a comment that starts there and says whether it did. The search begins two
    // characters on, so the opening star cannot double as the closing one; a comment without an
    // end takes the rest of the sheet with it.
    const auto skip_comment = [&]() {
        if (i + 1 < n && sheet.at(i) == u'/' && sheet.at(i + 1) == u'*') {
            const qsizetype end = sheet.indexOf(QLatin1String("*/"), i + 2);
            i = end < 0 ? n : end + 2;
            return true;
        }
        return false;
    };
    // Turns the gathered selector text into its scoped list, appends that to out and clears the
    // text for the next rule.
    const auto flush_selector = [&]() {
        // Split at the commas outside quotes, brackets and parentheses.
        QStringList parts;
        QString part;
        QChar quote;
        int depth = 0;
        // For example, [title="a,b"] stays in one part, while QComboBox, QSpinBox gives two.
        for (const QChar ch : selector) {
            if (!quote.isNull()) {
                if (ch == quote)
                    quote = QChar();
            } else if (ch == u'"' || ch == u'\'') {
                quote = ch;
            } else if (ch == u'[' || ch == u'(') {
                ++depth;
            } else if (ch == u']' || ch == u')') {
                --depth;
            } else if (ch == u',' && depth == 0) {
                parts << part.trimmed();
                part.clear();
                continue;
            }
            part += ch;
        }
        parts << part.trimmed();
        QStringList scoped;
        for (const QString &one : std::as_const(parts)) {
            // An empty part, as from a trailing comma, would otherwise leave the bare ancestor as
            // a selector and style the marked widget itself.
            if (one.isEmpty())
                continue;
            scoped << ancestor + QLatin1Char(' ') + one;
            // Selectors with a pseudo-state, a subcontrol or a descendant, such as
            // QScrollBar::handle:vertical, do not match and get the ancestor form only; an
            // attribute added at their end would land behind the pseudo part or on the wrong
            // widget.
            if (simple.match(one).hasMatch())
                scoped << one + attribute;
        }
        out += scoped.join(QStringLiteral(", ")) + QLatin1Char(' ');
        selector.clear();
    };
    // Alternates between gathering a selector and copying its block. Text after the last block is
    // gathered but never written, which drops trailing blank lines.
    while (i < n) {
        // Comments must go before anything is gathered: the apostrophe in one, as in the dark
        // template, would open a quote in flush_selector() and hide the commas of the next
        // selector.
        if (skip_comment())
            continue;
        const QChar ch = sheet.at(i);
        if (ch != u'{') {
            selector += ch;
            ++i;
            continue;
        }
        // i still points at the opening brace, so the loop below copies it as the block's first
        // character.
        flush_selector();
        // The block as written, up to its closing brace outside quotes.
        QChar quote;
        // Braces are not counted: the first closing one outside quotes ends the block. Without one
        // the copy runs to the end of the sheet, and the outer loop ends too.
        while (i < n) {
            // Inside quotes the same two characters are data, for example in an image path, and
            // are copied.
            if (quote.isNull() && skip_comment())
                continue;
            // Advancing before the tests leaves i behind the closing brace at the break, ready for
            // the next selector.
            const QChar c = sheet.at(i++);
            out += c;
            if (!quote.isNull()) {
                if (c == quote)
                    quote = QChar();
            } else if (c == u'"' || c == u'\'') {
                quote = c;
            } else if (c == u'}') {
                break;
            }
        }
        out += QLatin1Char('\n');
    }
    return out;
}

} // namespace theme_stylesheets
