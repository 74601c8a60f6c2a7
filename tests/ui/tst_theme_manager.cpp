// Theme manager: colour tables, style-sheet selection and fallbacks, the
// built-in sheets as Qt renders them, the shipped resources and the
// interface font.
#include "support/readability.h"
#include "ui/theme/interface_font.h"
#include "ui/theme/theme_manager.h"
#include "ui/theme/theme_stylesheets.h"
#include "utils/paths.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStyle>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <optional>

namespace {

// Points the resource root at a fresh directory with optional style-sheet
// files for as long as it lives.
class TempResourceRoot final
{
public:
    // Reads the old value in the initialiser list, before the body overwrites the variable, so the
    // destructor has something to put back. Two roots alive at once must end in reverse order, or
    // the wrong value stays behind.
    TempResourceRoot()
        : m_old(qgetenv("DASHBOARD_RESOURCE_ROOT"))
    {
        // QFile does not create directories, so write_qss could not open its file without this
        // one.
        QDir(m_dir.path()).mkpath(QStringLiteral("qss"));
        qputenv("DASHBOARD_RESOURCE_ROOT", m_dir.path().toUtf8());
    }
    // The body runs before the members are destroyed, so the variable stops naming the directory
    // before QTemporaryDir removes it.
    ~TempResourceRoot() { qputenv("DASHBOARD_RESOURCE_ROOT", m_old); }
    Q_DISABLE_COPY_MOVE(TempResourceRoot)

    void write_qss(const QString &name, const QByteArray &text) const
    {
        // QVERIFY and QCOMPARE return from the function they stand in: a failure here is recorded,
        // but the calling test runs on without the file. Helpers that use them have to return
        // void. The file is closed, and so flushed, when this function ends.
        QFile file(m_dir.path() + QStringLiteral("/qss/") + name);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(text), text.size());
    }
    // Exists but cannot be read as a file.
    void make_unreadable(const QString &name) const { QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("qss/") + name)); }

private:
    QTemporaryDir m_dir;
    QByteArray m_old;
};

// The two files differ in colour and in the trailing comment, so comparing the application's whole
// sheet tells which one was loaded. The text is plain ASCII and survives fromUtf8 unchanged.
const QByteArray LIGHT_FILE = "QWidget { color: #010203; } /* light file */";
const QByteArray DARK_FILE = "QWidget { color: #040506; } /* dark file */";

// Takes its list by value and sorts the copy. QStringList compares in order, so sorting both sides
// turns the comparison into one of key sets, in which a missing, extra or doubled name still
// shows.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Relative luminance and contrast ratio as used for readable UI colours.
double luminance(const QColor &c)
{
    // Turns a gamma-encoded channel in 0..1 into linear light: a straight line near black, a power
    // curve above it. 0 stays 0 and 1 stays 1.
    auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    // The weights add up to 1, so white gives 1 and black gives 0.
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

// The order of the colours does not matter, since the lighter one always goes on top. The result
// runs from 1 for equal colours to 21 for white on black (1.05 / 0.05); the added 0.05 also keeps
// black from dividing by zero.
double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Draws the picture at its own default size and returns a null image when the data does not parse.
// Callers that need to tell a bad file from an empty drawing check the renderer themselves first.
QImage render_svg(const QByteArray &svg)
{
    QSvgRenderer renderer(svg);
    if (!renderer.isValid())
        return {};
    QImage image(renderer.defaultSize(), QImage::Format_ARGB32);
    // A new QImage holds uninitialised memory; without this fill, pixels the drawing never touches
    // could pass for opaque ones.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    // The painter has to let go of the image before it is returned.
    painter.end();
    return image;
}

// Mean colour of the fully opaque pixels, if there are any.
std::optional<QColor> opaque_mean(const QImage &image)
{
    // Sums the channels as fractions of 1 and divides by the number of pixels counted.
    // Anti-aliased edges have an alpha below 255 and are left out, so they do not shift the mean.
    // A null image has no rows, leaves n at 0 and gives nullopt.
    double r = 0, g = 0, b = 0;
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() == 255) {
                r += c.redF();
                g += c.greenF();
                b += c.blueF();
                ++n;
            }
        }
    if (n == 0)
        return std::nullopt;
    return QColor::fromRgbF(float(r / n), float(g / n), float(b / n));
}

// Leaves the widget resized to 120 by 40. grab() polishes and paints a widget that was never
// shown, so no window is needed. The centre is taken from the image's own size, which may be
// larger than the widget's on a scaled display.
QColor centre_pixel(QWidget &widget)
{
    widget.resize(120, 40);
    const QImage image = widget.grab().toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

// Each name is tested in both themes, so a new entry needs a file for light and for dark. Both
// spellings, blutooth.svg and bluetooth.svg, are listed and both must exist.
const QStringList ICONS = {
    QStringLiteral("add_device.svg"), QStringLiteral("setting.svg"), QStringLiteral("login_out.svg"),
    QStringLiteral("online.svg"), QStringLiteral("light.svg"), QStringLiteral("dark.svg"),
    QStringLiteral("alarm_on.svg"), QStringLiteral("alarm_off.svg"), QStringLiteral("sound.svg"),
    QStringLiteral("nosound.svg"), QStringLiteral("maximize.svg"), QStringLiteral("minimize.svg"),
    QStringLiteral("temp.svg"), QStringLiteral("rr.svg"), QStringLiteral("wave.svg"), QStringLiteral("pos.svg"),
    QStringLiteral("battery.svg"), QStringLiteral("blutooth.svg"), QStringLiteral("bluetooth.svg"),
    QStringLiteral("dev_offline.svg"), QStringLiteral("normal_stu_sleep.svg"),
    QStringLiteral("normal_stu_unware.svg"), QStringLiteral("alarm1.svg"), QStringLiteral("alarm.svg"),
    QStringLiteral("add.svg"),
};

} // namespace

// Qt Test runs each private slot as a test, once for each row its _data slot adds. The tests share
// one application object, and with it the style sheet and the font, while each builds its own
// ThemeManager, so state that outlasts a test lives in the application.
class TestThemeManager : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test and each data row. It clears the sheet the previous one left on the
    // application, so a test that applies nothing starts from an empty sheet.
    void init() { qApp->setStyleSheet(QString()); }

    void colour_tables_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QStringList>("keys");
        QTest::newRow("THEME_COLORS") << QStringLiteral("THEME_COLORS")
                                      << QStringList{"PRIMARY", "PRIMARY_HOVER", "PRIMARY_PRESSED", "SECONDARY",
                                                     "SECONDARY_HOVER", "SECONDARY_PRESSED", "BACKGROUND",
                                                     "SURFACE", "SURFACE_VARIANT", "TEXT_PRIMARY",
                                                     "TEXT_SECONDARY", "TEXT_DISABLED", "TEXT_ON_PRIMARY",
                                                     "BORDER", "BORDER_LIGHT", "BORDER_FOCUS", "SUCCESS",
                                                     "WARNING", "ERROR", "INFO", "ONLINE", "OFFLINE", "ALARM"};
        QTest::newRow("LIGHT_THEME_COLORS")
            << QStringLiteral("LIGHT_THEME_COLORS")
            << QStringList{"PRIMARY", "ERROR", "WARNING", "BG_PRIMARY", "BG_SECONDARY", "BG_TERTIARY",
                           "BG_OVERLAY", "TEXT_PRIMARY", "TEXT_NORMAL", "TEXT_SECONDARY", "TEXT_DISABLED",
                           "TEXT_PLACEHOLDER", "BORDER_DEFAULT", "BORDER_STRONG", "HOVER_OVERLAY",
                           "PRESSED_OVERLAY"};
        QTest::newRow("DARK_THEME_COLORS")
            << QStringLiteral("DARK_THEME_COLORS")
            << QStringList{"BACKGROUND", "SURFACE", "DEEP_SURFACE", "TEXT_PRIMARY", "TEXT_NORMAL",
                           "TEXT_SECONDARY", "TEXT_HINT", "DIVIDER", "SUCCESS", "WARNING", "ERROR",
                           "OVERLAY_LIGHT", "OVERLAY_LIGHTER"};
        // One list serves both maps: light and dark must offer the same keys, so code that looks
        // up a colour by key works in either theme.
        const QStringList map_keys{"primary", "primary_hover", "primary_pressed", "secondary", "secondary_hover",
                                   "background", "surface", "surface_variant", "text_primary", "text_secondary",
                                   "text_disabled", "text_on_primary", "border", "border_light", "border_focus",
                                   "success", "warning", "error", "info", "online", "offline", "alarm"};
        QTest::newRow("light_colors") << QStringLiteral("light_colors") << map_keys;
        QTest::newRow("dark_colors") << QStringLiteral("dark_colors") << map_keys;
    }

    // Exact key sets, and every value in a form Qt style sheets accept.
    void colour_tables()
    {
        QFETCH(QString, table);
        QFETCH(QStringList, keys);
        const ThemeManager manager;
        // The rows carry a table's name, not the table. A name missing here would yield an empty
        // table, which then fails the key comparison below.
        const QMap<QString, ColorTable> tables{
            {QStringLiteral("THEME_COLORS"), THEME_COLORS},
            {QStringLiteral("LIGHT_THEME_COLORS"), LIGHT_THEME_COLORS},
            {QStringLiteral("DARK_THEME_COLORS"), DARK_THEME_COLORS},
            {QStringLiteral("light_colors"), manager.light_colors()},
            {QStringLiteral("dark_colors"), manager.dark_colors()},
        };
        const ColorTable colours = tables.value(table);
        QCOMPARE(sorted(colours.keys()), sorted(keys));
        // Accepts #RRGGBB with capital digits, or rgba() without spaces and with an alpha from 0
        // to 1. In rgba(22,24,25,0.65) group 1 is the whole value and groups 2 to 4 are 22, 24 and
        // 25.
        static const QRegularExpression form(
            QStringLiteral(R"(^(#[0-9A-F]{6}|rgba\((\d{1,3}),(\d{1,3}),(\d{1,3}),(0(\.\d+)?|1(\.0+)?)\))$)"));
        for (auto it = colours.begin(); it != colours.end(); ++it) {
            const auto m = form.match(it.value());
            QVERIFY2(m.hasMatch(), qPrintable(it.key() + QStringLiteral(" = ") + it.value()));
            // The pattern lets through up to three digits, so 999 would match; the limit of 255 is
            // checked here. A hex value has captured none of these groups and is skipped.
            for (int channel = 2; channel <= 4; ++channel)
                if (m.hasCaptured(channel))
                    QVERIFY2(m.captured(channel).toInt() <= 255, qPrintable(it.key()));
        }
    }

    // The entries where tables that look alike deliberately differ.
    void colour_table_differences()
    {
        const ThemeManager manager;
        QCOMPARE(THEME_COLORS.value("WARNING"), QStringLiteral("#F59E0B"));
        QCOMPARE(LIGHT_THEME_COLORS.value("WARNING"), QStringLiteral("#FF9800"));
        QCOMPARE(DARK_THEME_COLORS.value("WARNING"), QStringLiteral("#FFC107"));
        // Both maps carry the WARNING of THEME_COLORS, not the one of their own theme's table, so
        // changing LIGHT_THEME_COLORS or DARK_THEME_COLORS alone must not move this value.
        QCOMPARE(manager.light_colors().value("warning"), QStringLiteral("#F59E0B"));
        QCOMPARE(manager.dark_colors().value("warning"), QStringLiteral("#F59E0B"));
        // DARK_THEME_COLORS has neither a TEXT_DISABLED nor a PRIMARY key, so the dark map fills
        // those roles from TEXT_HINT and SUCCESS.
        QCOMPARE(manager.dark_colors().value("text_disabled"), DARK_THEME_COLORS.value("TEXT_HINT"));
        QCOMPARE(manager.dark_colors().value("primary"), DARK_THEME_COLORS.value("SUCCESS"));
        QCOMPARE(manager.dark_colors().value("surface_variant"), QStringLiteral("rgba(22,24,25,0.65)"));
        QCOMPARE(manager.light_colors().value("border_light"), LIGHT_THEME_COLORS.value("BG_TERTIARY"));
        QCOMPARE(manager.dark_colors().value("border_light"), QStringLiteral("rgba(198,198,198,0.5)"));
        QCOMPARE(manager.dark_colors().value("primary_hover"), QStringLiteral("#33D4CB"));
    }

    // The match is exact and case-sensitive: "Dark", an empty name and an unknown one all end up
    // with the light colours.
    void current_colors_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << QStringLiteral("dark") << true;
        QTest::newRow("light") << QStringLiteral("light") << false;
        QTest::newRow("Dark") << QStringLiteral("Dark") << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("blue") << QStringLiteral("blue") << false;
    }

    void current_colors()
    {
        QFETCH(QString, theme);
        QFETCH(bool, dark);
        ThemeManager manager;
        QCOMPARE(manager.current_theme(), QStringLiteral("light"));
        manager.set_current_theme(theme);
        // Compares addresses, not contents: the getter must return a reference to the manager's
        // own table. A returned copy would fail even with equal colours.
        QCOMPARE(&manager.get_current_colors(), dark ? &manager.dark_colors() : &manager.light_colors());
    }

    // Every application sets the sheet and emits, also when nothing changed.
    void reapplying_sets_and_emits_again()
    {
        // Only light.qss exists here, so the dark half of the test ends on the generated sheet
        // while the light half ends on the file.
        TempResourceRoot root;
        root.write_qss(QStringLiteral("light.qss"), LIGHT_FILE);
        ThemeManager manager;
        QSignalSpy spy(&manager, &ThemeManager::theme_changed);
        manager.apply_light_theme();
        // Puts a foreign sheet in place while the manager already stands at "light". The
        // comparison after the next call can then hold only if that call really set the sheet
        // again.
        qApp->setStyleSheet(QStringLiteral("QWidget {}"));
        manager.apply_light_theme(qApp);
        QCOMPARE(qApp->styleSheet(), QString::fromUtf8(LIGHT_FILE));
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("light"));
        QCOMPARE(spy.at(1).at(0).toString(), QStringLiteral("light"));

        manager.apply_dark_theme();
        manager.apply_dark_theme();
        // Two light and two dark applications make four signals, so index 3 is the last dark one.
        QCOMPARE(spy.count(), 4);
        QCOMPARE(spy.at(3).at(0).toString(), QStringLiteral("dark"));
        QCOMPARE(manager.current_theme(), QStringLiteral("dark"));
        QCOMPARE(qApp->styleSheet(), manager._generate_dark_stylesheet());
    }

    void load_theme_picks_file_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << QStringLiteral("dark") << true;
        QTest::newRow("light") << QStringLiteral("light") << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("Dark") << QStringLiteral("Dark") << false;
        QTest::newRow("blue") << QStringLiteral("blue") << false;
    }

    // Only "dark" selects the dark file or sheet; load_theme keeps the
    // manager's name and emits nothing.
    void load_theme_picks_file()
    {
        QFETCH(QString, name);
        QFETCH(bool, dark);
        ThemeManager manager;
        // Starting from "dark" makes the check at the end count: had load_theme taken over the
        // name, the rows that load another one would show it.
        manager.set_current_theme(QStringLiteral("dark"));
        QSignalSpy spy(&manager, &ThemeManager::theme_changed);
        {
            // The block ends this root before the next one is made, so the variable is back at its
            // old value in between and the second root starts without files.
            TempResourceRoot root;
            root.write_qss(QStringLiteral("light.qss"), LIGHT_FILE);
            root.write_qss(QStringLiteral("dark.qss"), DARK_FILE);
            manager.load_theme(name, qApp);
            QCOMPARE(qApp->styleSheet(), QString::fromUtf8(dark ? DARK_FILE : LIGHT_FILE));
        }
        {
            TempResourceRoot empty_root;
            manager.load_theme(name);
            // With no file for either theme, the same choice falls on the built-in sheets: the
            // generated one for "dark", the global one for any other name.
            QCOMPARE(qApp->styleSheet(), dark ? manager._generate_dark_stylesheet() : get_global_qss());
        }
        QCOMPARE(spy.count(), 0);
        QCOMPARE(manager.current_theme(), QStringLiteral("dark"));
    }

    // An empty file is a valid sheet; only a missing or unreadable one falls back.
    void empty_and_unreadable_files()
    {
        TempResourceRoot root;
        root.write_qss(QStringLiteral("light.qss"), QByteArray());
        root.make_unreadable(QStringLiteral("dark.qss"));
        ThemeManager manager;
        // init() left the application sheet empty, so the next check would pass even if nothing
        // were applied. A sheet with content first makes the empty result prove that the empty
        // file was used.
        qApp->setStyleSheet(QStringLiteral("QWidget { color: red; }"));
        manager.apply_light_theme();
        QCOMPARE(qApp->styleSheet(), QString());
        manager.apply_dark_theme();
        QCOMPARE(qApp->styleSheet(), manager._generate_dark_stylesheet());
    }

    // The fallback is decided for each theme by itself and afresh on each application: the missing
    // light file yields the built-in sheet, and going back to dark finds its file again.
    void one_theme_file_only()
    {
        TempResourceRoot root;
        root.write_qss(QStringLiteral("dark.qss"), DARK_FILE);
        ThemeManager manager;
        manager.apply_dark_theme();
        QCOMPARE(qApp->styleSheet(), QString::fromUtf8(DARK_FILE));
        manager.apply_light_theme();
        QCOMPARE(qApp->styleSheet(), get_global_qss());
        manager.apply_dark_theme();
        QCOMPARE(qApp->styleSheet(), QString::fromUtf8(DARK_FILE));
    }

    // A fresh manager says "light" whatever another instance applied.
    void toggle_on_fresh_manager_goes_dark()
    {
        TempResourceRoot root;
        ThemeManager first;
        first.apply_dark_theme();
        QSignalSpy first_spy(&first, &ThemeManager::theme_changed);

        // The theme name belongs to the manager, the sheet to the application. This manager starts
        // at "light" although the application is already dark, so its first toggle goes to dark
        // and only the second one to light.
        ThemeManager fresh;
        QSignalSpy spy(&fresh, &ThemeManager::theme_changed);
        fresh.toggle_theme();
        QCOMPARE(fresh.current_theme(), QStringLiteral("dark"));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("dark"));
        fresh.toggle_theme();
        QCOMPARE(fresh.current_theme(), QStringLiteral("light"));
        QCOMPARE(qApp->styleSheet(), get_global_qss());
        // The first manager hears nothing of the other's changes and keeps its name, even though
        // the application sheet it set has been replaced.
        QCOMPARE(first_spy.count(), 0);
        QCOMPARE(first.current_theme(), QStringLiteral("dark"));
    }

    void built_in_sheets_are_complete()
    {
        const ThemeManager manager;
        const QString global = get_global_qss();
        const QString dark = manager._generate_dark_stylesheet();
        QCOMPARE(manager._generate_light_stylesheet(), global);
        // The dark sheet is the global one with more rules after it. In a style sheet the later of
        // two equally specific rules wins, so the appended ones override, and a change to the
        // global sheet reaches both themes.
        QVERIFY(dark.startsWith(global));
        QVERIFY(dark.size() > global.size());
        for (const QString &sheet : {global, dark}) {
            QVERIFY2(!sheet.contains(QLatin1Char('@')), "unfilled colour token");
            // Catches a declaration such as "color: ;", which is what a colour lookup that finds
            // nothing would leave behind.
            QVERIFY2(!sheet.contains(QRegularExpression(QStringLiteral(R"(:\s*;)"))), "empty value");
            QCOMPARE(sheet.count(QLatin1Char('{')), sheet.count(QLatin1Char('}')));
        }
        // The check-box tick and combo-box chevron are images under the resource root.
        const QRegularExpression url(QStringLiteral("url\\(\"([^\"]+)\"\\)"));
        int urls = 0;
        // The loop counts the matches as it checks them. Captured group 1 is the path between the
        // quotes, and it is opened as it stands. No temporary root is set in this test, so the
        // images have to be the real ones.
        for (auto it = url.globalMatch(global); it.hasNext(); ++urls) {
            const QString file = it.next().captured(1);
            QVERIFY2(QSvgRenderer(file).isValid(), qPrintable(file));
        }
        QCOMPARE(urls, 2);
    }

    void built_in_sheets_render_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QColor>("button");
        QTest::addColumn<QColor>("line_edit");
        QTest::addColumn<QColor>("widget");
        QTest::addColumn<QColor>("frame");
        QTest::addColumn<QColor>("text");
        // QColor built from a bare 0xRRGGBB number is fully opaque, so it can equal a grabbed
        // pixel, whose alpha is compared as well.
        QTest::newRow("light") << false << QColor(0x10C8BF) << QColor(0xFFFFFF) << QColor(0xFFFFFF)
                               << QColor(0xFFFFFF) << QColor(0x212121);
        QTest::newRow("dark") << true << QColor(0x10C8BF) << QColor(0x161819) << QColor(0x232323)
                              << QColor(0x161819) << QColor(0xFFFFFF);
    }

    // Qt parses the built-in sheets and paints with their colours; the broad
    // QWidget and QFrame rules do not swallow buttons and labels.
    void built_in_sheets_render()
    {
        QFETCH(bool, dark);
        QFETCH(QColor, button);
        QFETCH(QColor, line_edit);
        QFETCH(QColor, widget);
        QFETCH(QColor, frame);
        QFETCH(QColor, text);
        // Qt only warns about a sheet it cannot parse and then carries on. This turns such a
        // warning into a failure, and it has to stand before the sheet is applied.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("parse|[Ss]tyle ?sheet")));
        TempResourceRoot root;
        ThemeManager manager;
        dark ? manager.apply_dark_theme() : manager.apply_light_theme();
        QCOMPARE(qApp->styleSheet(), dark ? manager._generate_dark_stylesheet() : get_global_qss());

        QWidget plain;
        // The blank text keeps glyphs away from the centre, so the pixel read there is the
        // button's background.
        QPushButton push(QStringLiteral(" "));
        QLineEdit edit;
        QCOMPARE(centre_pixel(plain), widget);
        QCOMPARE(centre_pixel(push), button);
        QCOMPARE(centre_pixel(edit), line_edit);

        // A label is transparent and has no border: inside a frame it shows
        // the frame's surface up to its own corner.
        QFrame card;
        card.resize(200, 100);
        QLabel label(QStringLiteral(" "), &card);
        // The label covers x 50 to 149 and y 30 to 69 of the card. The pixels read below are its
        // middle, a point on its left edge and one on its top edge; a border or a fill of its own
        // would change at least one of them.
        label.setGeometry(50, 30, 100, 40);
        const QImage image = card.grab().toImage();
        QCOMPARE(image.pixelColor(100, 50), frame);
        QCOMPARE(image.pixelColor(50, 50), frame);
        QCOMPARE(image.pixelColor(100, 30), frame);
        // The blank label paints no glyph to sample, so the text colour is read from the palette
        // the sheet gave it.
        QCOMPARE(label.palette().color(QPalette::WindowText), text);
    }

    void window_theme_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("app_after");
        QTest::addColumn<QColor>("widget");
        for (const char *start : {"light", "dark", "none"}) {
            for (const char *theme : {"light", "dark"}) {
                // Only "dark to dark" leaves the application sheet dark. In the other five rows it
                // is light afterwards: "none to dark" starts without a sheet, ends with the global
                // one on the application, and shows dark through the window's own sheet.
                const bool stays = qstrcmp(start, "dark") == 0 && qstrcmp(theme, "dark") == 0;
                QTest::addRow("%s to %s", start, theme)
                    << QString::fromLatin1(start) << QString::fromLatin1(theme)
                    << QString::fromLatin1(stays ? "dark" : "light")
                    << (qstrcmp(theme, "dark") == 0 ? QColor(0x232323) : QColor(0xFFFFFF));
            }
        }
    }

    // A window takes the theme through its own sheet over a light application
    // sheet; the application sheet is left as it is unless it must turn light.
    void window_theme()
    {
        QFETCH(QString, start);
        QFETCH(QString, theme);
        QFETCH(QString, app_after);
        QFETCH(QColor, widget);
        TempResourceRoot root;
        ThemeManager manager;
        // load_theme neither emits nor changes the manager's name, so the name and the signal
        // checked below come from apply_theme_to_window alone.
        if (start != QLatin1String("none"))
            manager.load_theme(start);
        QWidget window;
        QWidget plain(&window);
        QSignalSpy spy(&manager, &ThemeManager::theme_changed);
        manager.apply_theme_to_window(theme, &window);
        QCOMPARE(manager.current_theme(), theme);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), theme);
        QCOMPARE(qApp->styleSheet(),
                 app_after == QLatin1String("dark") ? manager._generate_dark_stylesheet() : get_global_qss());
        QCOMPARE(centre_pixel(plain), widget);

        // And back: the other theme, then this one again, look as they should.
        const QString other = theme == QLatin1String("dark") ? QStringLiteral("light") : QStringLiteral("dark");
        manager.apply_theme_to_window(other, &window);
        QCOMPARE(centre_pixel(plain), other == QLatin1String("dark") ? QColor(0x232323) : QColor(0xFFFFFF));
        manager.apply_theme_to_window(theme, &window);
        QCOMPARE(centre_pixel(plain), widget);
        // One signal for each of the three calls, whichever way the theme went.
        QCOMPARE(spy.count(), 3);
    }

    void scoped_below_data()
    {
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<QString>("scoped");
        // p is the scope put in front of a selector, for widgets below the marked one; a is the
        // same mark joined to the selector, for the marked widget itself.
        const QString p = QStringLiteral("*[w=\"d\"] ");
        const QString a = QStringLiteral("[w=\"d\"]");
        // A bare type is written twice: "QWidget" becomes the scoped "QWidget" and also "QWidget"
        // with the mark, so the window matches along with its children. In the rows with a
        // pseudo-state, an id, a sub-control or a descendant, only the scoped form is expected.
        QTest::newRow("type") << "QWidget { color: red; }" << p + "QWidget, QWidget" + a + " { color: red; }\n";
        QTest::newRow("list with a pseudo-state") << "QComboBox, QSpinBox:focus {a: b}"
                                                  << p + "QComboBox, QComboBox" + a + ", " + p + "QSpinBox:focus {a: b}\n";
        QTest::newRow("descendant and sub-control") << "QComboBox QAbstractItemView, QScrollBar::handle:vertical {x: y}"
                                                    << p + "QComboBox QAbstractItemView, " + p
                                                           + "QScrollBar::handle:vertical {x: y}\n";
        // Comments go before the sheet is split: the comma and braces inside them must not end a
        // selector or a rule. The one in the body leaves the blanks on both sides of it, hence the
        // two spaces before the closing brace.
        QTest::newRow("comments") << "/* a, b { } */ QLabel#x /* c */ { color: red; /* } */ }"
                                  << p + "QLabel#x { color: red;  }\n";
        // A comma within quotes does not separate selectors, so this stays one selector. An
        // attribute on a bare type still gets both forms.
        QTest::newRow("comma in a quoted attribute") << "QLabel[text=\"a,b\"] { x: y; }"
                                                     << p + "QLabel[text=\"a,b\"], QLabel[text=\"a,b\"]" + a
                                                            + " { x: y; }\n";
        // A brace within quotes does not end the rule. Each rule comes out on a line of its own,
        // with a newline after the last one too.
        QTest::newRow("brace in a quoted value") << "QLabel:hover { image: url(\"a}b.svg\"); } QFrame > QLabel { x: y; }"
                                                 << p + "QLabel:hover { image: url(\"a}b.svg\"); }\n" + p
                                                        + "QFrame > QLabel { x: y; }\n";
        QTest::newRow("empty") << "" << "";
    }
    void scoped_below()
    {
        QFETCH(QString, sheet);
        QFETCH(QString, scoped);
        QCOMPARE(theme_stylesheets::scoped_below(sheet, QStringLiteral("[w=\"d\"]")), scoped);
    }

    // A switch repolishes the window's widgets but passes by a widget that
    // restyles itself, and everything below it.
    void window_switch_passes_own_look_by()
    {
        TempResourceRoot root;
        ThemeManager manager;
        QWidget window;
        QWidget plain(&window);
        QWidget own(&window);
        // Set before the first theme is applied, so the mark is in place when the later switch
        // goes through the window's widgets.
        own.setProperty(ThemeManager::OWN_THEME_LOOK, true);
        QWidget inside(&own);
        manager.apply_theme_to_window(QStringLiteral("light"), &window);
        // These widgets are never shown, and a style sheet reaches a widget's palette only when it
        // is polished. Without this the light colours would not be there to be kept or replaced.
        for (QWidget *w : {&plain, &own, &inside})
            w->ensurePolished();
        QCOMPARE(centre_pixel(plain), QColor(0xFFFFFF));
        QCOMPARE(inside.palette().color(QPalette::Window), QColor(0xFFFFFF));
        // The window's sheet has the same text in both themes, so a switch does not set it anew.
        // The colours change because the widgets are polished again, and a widget left out keeps
        // its old ones.
        const QString sheet = window.styleSheet();
        manager.apply_theme_to_window(QStringLiteral("dark"), &window);
        QCOMPARE(window.styleSheet(), sheet); // the sheet is set once
        QCOMPARE(plain.palette().color(QPalette::Window), QColor(0x232323));
        QCOMPARE(window.palette().color(QPalette::Window), QColor(0x232323)); // the window itself too
        QCOMPARE(own.palette().color(QPalette::Window), QColor(0xFFFFFF));
        QCOMPARE(inside.palette().color(QPalette::Window), QColor(0xFFFFFF));
        // Polished again on its own terms, it takes the window's theme.
        inside.style()->unpolish(&inside);
        inside.style()->polish(&inside);
        // The widget was only passed over, not cut off from the sheet, so a polish of its own
        // picks up the dark rules.
        QCOMPARE(inside.palette().color(QPalette::Window), QColor(0x232323));
    }

    void drop_shadow_data()
    {
        QTest::addColumn<bool>("defaults");
        QTest::addColumn<qreal>("blur");
        QTest::addColumn<QPointF>("offset");
        QTest::addColumn<QColor>("colour");
        // In this row the values are only what is expected; the call passes no arguments, so the
        // row pins the defaults.
        QTest::newRow("defaults") << true << 10.0 << QPointF(0, 2) << QColor(0, 0, 0, 25);
        QTest::newRow("card") << false << 6.0 << QPointF(0, 2) << QColor(0, 0, 0, 13);
        // Unequal offsets, one of them negative, would show swapped or clamped arguments.
        QTest::newRow("offset") << false << 3.0 << QPointF(4, -1) << QColor(16, 200, 191, 200);
    }

    void drop_shadow()
    {
        QFETCH(bool, defaults);
        QFETCH(qreal, blur);
        QFETCH(QPointF, offset);
        QFETCH(QColor, colour);
        std::unique_ptr<QGraphicsDropShadowEffect> effect(
            defaults ? ThemeManager::create_drop_shadow_effect()
                     : ThemeManager::create_drop_shadow_effect(blur, offset.x(), offset.y(), colour));
        QVERIFY(effect);
        QCOMPARE(effect->blurRadius(), blur);
        QCOMPARE(effect->offset(), offset);
        QCOMPARE(effect->color(), colour);
        // The effect comes without a parent, so the caller owns it, here through the unique_ptr,
        // until a widget takes it over with setGraphicsEffect.
        QVERIFY(!effect->parent());
    }

    void icons_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("icon");
        for (const char *theme : {"light", "dark"})
            for (const QString &icon : ICONS)
                QTest::newRow(qPrintable(QLatin1String(theme) + QLatin1Char('/') + icon))
                    << QString::fromLatin1(theme) << icon;
    }

    // Each shipped icon parses, reads well on its theme's background as it
    // stands, and takes a colour through its "currentColor" parts.
    void icons()
    {
        QFETCH(QString, theme);
        QFETCH(QString, icon);
        QFile file(paths::get_theme_icon_path(icon, theme));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        const QByteArray svg = file.readAll();
        QSvgRenderer renderer(svg);
        QVERIFY(renderer.isValid());
        QVERIFY(!renderer.defaultSize().isEmpty());
        QVERIFY(svg.contains("currentColor"));

        // The mean of the opaque pixels stands for the icon's colour. It is empty if the drawing
        // has no opaque pixel, so it is checked before it is dereferenced.
        const std::optional<QColor> own = opaque_mean(render_svg(svg));
        QVERIFY(own);
        const QColor background = theme == QLatin1String("dark") ? QColor(0x232323) : QColor(0xFFFFFF);
        // On white, a ratio of 3 allows a luminance of at most 0.30 (1.05 / 0.35). On the dark
        // background, whose luminance is about 0.017, it needs at least about 0.15.
        QVERIFY2(contrast(*own, background) >= 3.0, qPrintable(own->name()));

        // replace() works in place, so it is done on a copy and svg stays as it was read.
        QByteArray recoloured = svg;
        recoloured.replace("currentColor", "#FF0000");
        const QImage red = render_svg(recoloured);
        // Only pure red counts, one for each matching pixel. Blended edges fall out, so passing
        // takes a real area that follows the colour and not a stray dot.
        int red_pixels = 0;
        for (int y = 0; y < red.height(); ++y)
            for (int x = 0; x < red.width(); ++x)
                red_pixels += red.pixelColor(x, y) == QColor(255, 0, 0);
        QVERIFY(red_pixels > 20);
    }

    void logo_font_and_sounds()
    {
        // A missing or unreadable file gives a null image of size 0 by 0, so this one comparison
        // covers loading too.
        const QImage logo(paths::get_logo_path());
        QCOMPARE(logo.size(), QSize(512, 512));

        // Returns -1 when the font cannot be loaded. value(0) below then gives an empty string
        // where an index into an empty list would be out of range.
        const int id = QFontDatabase::addApplicationFont(paths::get_font_path(QStringLiteral("oswald_bold.otf")));
        QVERIFY(id >= 0);
        QCOMPARE(QFontDatabase::applicationFontFamilies(id).value(0), QStringLiteral("Oswald"));
        QVERIFY(QFile::exists(paths::get_font_path(QStringLiteral("OFL.txt"))));

        for (const QString &name : {QStringLiteral("alarm_soft.mp3"), QStringLiteral("alarm_strong.mp3")}) {
            QFile sound(paths::get_sound_path(name));
            QVERIFY2(sound.open(QIODevice::ReadOnly), qPrintable(name));
            // Two bytes hold the sync bits: all of the first and the top three of the second,
            // hence the mask 0xE0. The casts matter because char may be signed, and 0xFF would
            // then compare as -1. A file that opens with a tag block instead of audio fails.
            const QByteArray head = sound.read(2);
            // An MPEG audio frame starts with 11 set sync bits.
            QVERIFY2(head.size() == 2 && uchar(head[0]) == 0xFF && (uchar(head[1]) & 0xE0) == 0xE0, qPrintable(name));
            QVERIFY(sound.size() > 10000);
        }
    }

    void combo_list_readable_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<bool>("by_window"); // else the application's sheet
        QTest::newRow("light") << "light" << false;
        QTest::newRow("dark") << "dark" << false;
        QTest::newRow("light window") << "light" << true;
        QTest::newRow("dark window") << "dark" << true;
    }

    // An open combo list in the dark theme was white rows with white text.
    void combo_list_readable()
    {
        QFETCH(QString, theme);
        QFETCH(bool, by_window);
        TempResourceRoot root;
        ThemeManager manager;
        QWidget window;
        window.resize(300, 120);
        QComboBox combo(&window);
        combo.addItems({QStringLiteral("最近12小时"), QStringLiteral("自08:00起"), QStringLiteral("自20:00起")});
        // Both ways of theming have to reach the list, which opens in a window of its own: the
        // application sheet, and the sheet set on the combo's window.
        if (by_window)
            manager.apply_theme_to_window(theme, &window);
        else if (theme == QLatin1String("dark"))
            manager.apply_dark_theme();
        else
            manager.apply_light_theme();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        combo.showPopup();
        QAbstractItemView *list = combo.view();
        // The popup is a separate top-level window, so it is waited for by itself before anything
        // is grabbed from it.
        QVERIFY(QTest::qWaitForWindowExposed(list->window()));
        for (int row = 1; row < combo.count(); ++row) { // the current row is the highlighted one
            // visualRect is in viewport coordinates, so the grab is made from the viewport. Each
            // row is judged from its own picture, without its neighbours.
            const QRect item = list->visualRect(list->model()->index(row, 0));
            const double seen = readability::of_text(list->viewport()->grab(item).toImage());
            QVERIFY2(seen >= 4.5, qPrintable(QStringLiteral("%1: %2").arg(combo.itemText(row)).arg(seen)));
        }
        combo.hidePopup();
    }

    // The package depends on fonts-noto-cjk; scripts/bootstrap installs it here.
    void interface_font_is_an_installed_chinese_face()
    {
        // families() is the list of wanted faces in order of preference, whether installed or not;
        // QFontDatabase tells which ones are there.
        QVERIFY(interface_font::families().contains(QStringLiteral("Noto Sans CJK SC")));
        QVERIFY(interface_font::families().contains(QStringLiteral("Noto Sans SC")));
        QVERIFY2(QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK SC")),
                 "fonts-noto-cjk is not installed");
        const QString family = interface_font::installed_family();
        QVERIFY(!family.isEmpty());
        QVERIFY(QFontDatabase::families().contains(family, Qt::CaseInsensitive));
        QVERIFY(QFontDatabase::writingSystems(family).contains(QFontDatabase::SimplifiedChinese));
        // A platform face listed before it wins where it is installed.
        const qsizetype at = interface_font::families().indexOf(family);
        // Every name ahead of the chosen one must be absent, so the chosen one is the first
        // installed face in the list. At index 0 there is nothing to check.
        for (qsizetype i = 0; i < at; ++i)
            QVERIFY(!QFontDatabase::families().contains(interface_font::families().at(i), Qt::CaseInsensitive));

        // The font belongs to the whole application and apply() replaces it, so it is kept here
        // and set back at the end for the tests that follow.
        const QFont before = QApplication::font();
        // Has to come before apply(), so that a warning about a font that was not found fails the
        // test.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("未找到指定字体")));
        QCOMPARE(interface_font::apply(*qApp, 12), family);
        QCOMPARE(QApplication::font().family(), family);
        QCOMPARE(QApplication::font().pointSize(), 12);
        QCOMPARE(QFontInfo(QApplication::font()).family(), family); // the face itself, not a substitute
        QApplication::setFont(before);
    }
};

// Supplies main() with the application object the tests reach as qApp. The moc include after it is
// needed because the Q_OBJECT class is declared in a .cpp file, not in a header.
QTEST_MAIN(TestThemeManager)
#include "tst_theme_manager.moc"
