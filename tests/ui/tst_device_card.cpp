// The device card against a real device record and settings store.
#include "core/settings.h"
#include "models/device_data.h"
#include "support/fake_clock.h"
#include "support/temp_env.h"
#include "ui/card/card_label.h"
#include "ui/card/card_ticker.h"
#include "ui/card/device_card.h"
#include "models/alarm_priority.h"
#include "ui/theme/theme_manager.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// The one device address used for the records here. The click tests compare it with the first
// argument of the card's signals, so a signal that carries anything else fails.
const char *const MAC = "aa:bb:cc:dd:ee:01";

// Every drawing is one square filled with currentColor, so the centre pixel
// tells the colour an icon was rendered in.
const QStringList ICONS = {QStringLiteral("bluetooth.svg"), QStringLiteral("battery.svg"),
                           QStringLiteral("alarm1.svg"), QStringLiteral("pos.svg"), QStringLiteral("wave.svg"),
                           QStringLiteral("temp.svg"), QStringLiteral("rr.svg"),
                           QStringLiteral("normal_stu_sleep.svg"), QStringLiteral("normal_stu_unware.svg"),
                           QStringLiteral("dev_offline.svg")};

// Builds a throwaway resource tree and points DASHBOARD_RESOURCE_ROOT at it for as long as the
// object lives. It must exist before a card loads its first drawing and must outlive that card,
// which is why Fixture declares it ahead of the card. The environment variable is process-wide, so
// copying and moving are disabled: a second owner would restore the variable and delete the folder
// early.
class ResourceRoot
{
public:
    // The old value is read in the initializer list, before the body replaces it. The variable is
    // switched last, when the drawings and the font are already in place, so nobody who reads it
    // finds a half-filled tree.
    ResourceRoot()
        : m_old(qgetenv("DASHBOARD_RESOURCE_ROOT"))
    {
        // Both theme folders get the same set of names and the same square, so a theme switch
        // finds a file for each icon. The pixels then can't tell the folders apart; tests that
        // care look at the icon_key property, which holds the path.
        for (const char *theme : {"light", "dark"}) {
            const QString dir = m_dir.path() + QStringLiteral("/Assets/image/") + QLatin1String(theme);
            QDir().mkpath(dir);
            for (const QString &name : ICONS)
                write(dir + QLatin1Char('/') + name);
        }
        // The real numeral font: the fitting of values depends on its widths.
        QDir().mkpath(m_dir.path() + QStringLiteral("/Assets/font"));
        // DASHBOARD_SOURCE_DIR has to be defined by the build as a string literal, since it is
        // joined here to the rest of the path by literal concatenation.
        QFile::copy(QStringLiteral(DASHBOARD_SOURCE_DIR "/Assets/font/oswald_bold.otf"),
                    m_dir.path() + QStringLiteral("/Assets/font/oswald_bold.otf"));
        qputenv("DASHBOARD_RESOURCE_ROOT", m_dir.path().toUtf8());
    }
    // The body runs before the members are destroyed, so the variable stops naming the folder
    // before QTemporaryDir deletes it.
    ~ResourceRoot() { qputenv("DASHBOARD_RESOURCE_ROOT", m_old); }
    Q_DISABLE_COPY_MOVE(ResourceRoot)

    QString icon(const QString &theme, const QString &name) const
    {
        // Only joins the path and doesn't look at the disk, so tests can use it for files they are
        // about to write, overwrite or remove.
        return m_dir.path() + QStringLiteral("/Assets/image/") + theme + QLatin1Char('/') + name;
    }
    // Wraps body in a 16 by 16 SVG root, so a caller passes just the shapes. WriteOnly on a QFile
    // truncates, so a second call for the same path replaces the drawing;
    // icon_failures_keep_previous_image relies on that for pos.svg.
    static void write(const QString &path, const QByteArray &body = "<rect width='16' height='16' fill='currentColor'/>")
    {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write("<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16' viewBox='0 0 16 16'>" + body +
                       "</svg>");
    }

    // A drawing whose currentColor parts take its own colour attribute.
    static void write_own_colour(const QString &path, const QColor &colour)
    {
        // The color attribute on the root is what currentColor resolves to inside it. A renderer
        // that leaves the drawing alone paints the square in this colour, and one that puts its
        // own tint in gives a different centre pixel. QColor::name() yields #rrggbb, so alpha is
        // not carried over.
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write("<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16' viewBox='0 0 16 16' color='" +
                       colour.name().toLatin1() + "'><rect width='16' height='16' fill='currentColor'/></svg>");
    }

private:
    // Deletes the folder and everything in it when the object is destroyed.
    QTemporaryDir m_dir;
    QByteArray m_old;
};

// The colour a card's text is drawn in: its own for a card label, the
// palette's (from its style sheet) for anything else.
QColor fg(QWidget *w)
{
    // A widget that has not been shown may not have had its style sheet applied yet. Polishing
    // first makes the palette read below the one the sheet produces; without it the result would
    // depend on whether a test had shown the card.
    w->ensurePolished();
    // A card label with no valid colour of its own falls through to the palette, as do plain
    // labels and widgets.
    if (const auto *label = qobject_cast<CardLabel *>(w); label && label->text_color().isValid())
        return label->text_color();
    if (const auto *button = qobject_cast<CardButton *>(w); button && button->text_color().isValid())
        return button->text_color();
    // Push buttons take their text colour from the ButtonText role, while labels take it from
    // WindowText, so reading one role for both would report a colour that isn't the one drawn.
    return w->palette().color(qobject_cast<QPushButton *>(w) ? QPalette::ButtonText : QPalette::WindowText);
}

// The font a card's text is drawn and measured with.
QFont text_font(QLabel *label)
{
    // Same reason as in fg(): a font set by a style sheet reaches QLabel::font() only once the
    // widget is polished.
    label->ensurePolished();
    if (const auto *text = qobject_cast<CardLabel *>(label))
        return text->text_font();
    return label->font();
}

// Reads the colour an icon was rendered in. A label without a pixmap gives an invalid QColor,
// which equals none of the expected colours, so a missing icon fails the comparison instead of
// crashing. The middle is taken from the image's own pixel size, so the result holds at any device
// pixel ratio.
QColor centre_pixel(const QLabel *label)
{
    const QPixmap pixmap = label->pixmap();
    if (pixmap.isNull())
        return {};
    const QImage image = pixmap.toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

// One card with the real record and settings behind it, driven by a fake clock and temporary
// folders. Members are built in the order declared and destroyed in reverse, and that order
// matters: settings needs env's folder, the record needs settings, and the card needs all of them
// and has to go first. Messages are sent to the record, not to the card, so each test also covers
// the path from record to card.
struct Fixture
{
    // prepare: changes to the drawings before the card renders any of them.
    explicit Fixture(const Json &info = Json{{"room_number", "101"}, {"baby_name", "小明"}},
                     const std::function<void(const ResourceRoot &)> &prepare = {})
        : settings(env.config_dir())
        , record(QString::fromLatin1(MAC), info, &settings)
    {
        // Runs after the default drawings are written and before the card exists, so the card's
        // first rendering already sees the changes.
        if (prepare)
            prepare(resources);
        // Set before the card is built, so a fixture starts in the light theme whatever the
        // default is. A test for the dark theme changes the setting afterwards and, where it needs
        // to, tells the card to reload.
        settings.set("theme", "light");
        // No parent widget, so the unique_ptr is the only owner.
        card = std::make_unique<DeviceCard>(record, nullptr, &settings);
    }

    // Looks a part up by object name and type. The result is null if either doesn't match, so
    // renaming a part of the card breaks the tests here even when its look is unchanged.
    template <typename T = QLabel>
    T *find(const char *name) const
    {
        return card->findChild<T *>(QString::fromLatin1(name));
    }
    // Returns a marker text for a label that doesn't exist, so the failed comparison shows that
    // the label is missing and the test doesn't dereference null.
    QString text(const char *name) const
    {
        const QLabel *label = find(name);
        return label ? label->text() : QStringLiteral("<missing>");
    }
    // The index follows the order in which findChildren returns the tiles. value() gives null for
    // an index out of range, where operator[] would assert or read past the end.
    QFrame *tile(int i) const { return card->findChildren<QFrame *>(QStringLiteral("metric_card")).value(i); }

    // Connects the device through a status message. The defaults, battery 80 and signal -55, raise
    // no alarm, so a test that calls this without arguments starts from a calm card.
    void online(int battery = 80, int rssi = -55)
    {
        record.process_status_message(Json{{"event", "device_status"}, {"connected", true}, {"battery", battery}, {"rssi", rssi}});
    }
    void data(const Json &message) { record.process_data_message(message); }

    // The time that ages, counters and pauses are measured in; it moves only when a test calls
    // advance(). The flashing doesn't follow it: that runs on a real timer, so the flashing tests
    // wait in real milliseconds.
    FakeClock clock;
    ResourceRoot resources;
    TempEnv env;
    // Reads from the temporary configuration folder, so the settings a test writes don't reach
    // those of the user running it.
    Settings settings;
    DeviceData record;
    std::unique_ptr<DeviceCard> card;
};

// Expected colours are written out here instead of being read from the card, so a change to the
// card's palette shows up as a failing test. GREY is expected on icons before any message, on
// stale readings and on the to-do button with nothing pending.
const QColor GREY(QStringLiteral("#AEAEAE"));
const QColor TEAL(QStringLiteral("#10C8BF"));
const QColor RED(QStringLiteral("#FF3B3E"));
const QColor NEUTRAL(QStringLiteral("#7D9896"));
// Matches none of the other colours here, so finding it in a pixel proves that the drawing kept
// its own colour.
const QColor OWN(QStringLiteral("#123456"));
const QColor YELLOW(QStringLiteral("#F2A900"));
const QColor AMBER(QStringLiteral("#9A6A00")); // medium's colour as text on a calm light card
const QColor INK(QStringLiteral("#1A1A1A")); // text on yellow and cyan
const QColor OFFLINE_TEXT(QStringLiteral("#6E7377")); // the offline card's grey, light theme

} // namespace

// Each private slot is a test, and a slot named with _data supplies the rows for the slot it is
// named after. Each row starts from newly built records and cards. What does carry over is
// process-wide: the application's style sheet, which cleanup() resets, and the shared CardTicker.
class TestDeviceCard : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this after each row, including one that failed and returned early. Without it
    // the sheets set by size_table and buttons_keep_their_heights would go on styling the cards of
    // later tests.
    void cleanup() { qApp->setStyleSheet(QString()); }

    // In the last row the bell and the text-direction marks each become U+FFFD, while the newline
    // becomes a space. Each character is replaced one for one, so the seven characters of the room
    // number stay seven.
    void new_card_shows_nothing_received_data()
    {
        QTest::addColumn<Json>("info");
        QTest::addColumn<QString>("room");
        QTest::addColumn<QString>("name");
        QTest::newRow("named") << Json{{"room_number", "101"}, {"baby_name", "小明"}} << "101" << "小明";
        QTest::newRow("empty") << Json::object() << "未设置" << "未命名";
        // The server's control characters never reach the labels.
        QTest::newRow("control characters") << Json{{"room_number", "\u0007\u202E81\n31"}, {"baby_name", "小\u2067明"}}
                                            << "\uFFFD\uFFFD81 31" << "小\uFFFD明";
    }
    void new_card_shows_nothing_received()
    {
        QFETCH(Json, info);
        QFETCH(QString, room);
        QFETCH(QString, name);
        // No message is sent in this test, so everything checked below is the state the
        // constructor leaves.
        Fixture f(info);
        DeviceCard &card = *f.card;
        QCOMPARE(card.objectName(), QStringLiteral("device_card"));
        QCOMPARE(card.minimumSize(), DeviceCardFloor::size());
        QCOMPARE(card.mode(), DeviceCard::Mode::OFFLINE);
        QCOMPARE(f.text("room_label"), room);
        QCOMPARE(f.text("baby_name_label"), name);
        QCOMPARE(fg(f.find("baby_name_label")), OFFLINE_TEXT);
        QCOMPARE(f.text("header_divider"), QStringLiteral("|"));
        // The card isn't shown here, so isVisible() would be false for each of its parts.
        // isHidden() tells whether the part itself was hidden, which is what the card decides.
        QVERIFY(f.find<QWidget>("link_status_group")->isHidden());
        for (const char *value : {"metric_posture_text", "metric_status_text", "metric_temp_text", "metric_rr_text"})
            QCOMPARE(f.text(value), QStringLiteral("--"));
        for (const char *icon : {"metric_posture_icon", "metric_status_icon", "metric_temp_icon", "metric_rr_icon"})
            QCOMPARE(centre_pixel(f.find(icon)), GREY);
        QVERIFY(f.find("sleep_icon")->isHidden());
        QCOMPARE(f.text("device_id_label"), QStringLiteral("设备ID  ") + QLatin1String(MAC));
        QVERIFY(!f.find<QWidget>("connection_group")->isHidden());
        QCOMPARE(f.text("device_connection_label"), QStringLiteral("离线"));
        QCOMPARE(fg(f.find("device_connection_label")), OFFLINE_TEXT);
        QCOMPARE(centre_pixel(f.find("offline_icon")), OFFLINE_TEXT);
        // Offline is said on the alarm line, large, on the grey hatched card.
        QCOMPARE(f.text("notification_label"), QStringLiteral("离线"));
        QCOMPARE(fg(f.find("notification_label")), QColor("#5E6366"));
        auto *todo = f.find<QPushButton>("todo_button");
        QCOMPARE(todo->text(), QStringLiteral("待办"));
        QCOMPARE(todo->toolTip(), QStringLiteral("查看待办理清单"));
        QCOMPARE(todo->height(), f.card->sizes().footer_height);
        auto *detail = f.find<QPushButton>("detail_button");
        QCOMPARE(detail->text(), QStringLiteral("详情"));
        QVERIFY(detail->height() >= 32 && detail->width() >= 32);
        QCOMPARE(fg(todo), GREY);
        QVERIFY(!card.is_alarm_active);
        QVERIFY(!card.is_blinking());
        // One ticker serves all cards, and it has to be running as soon as a card exists, even an
        // offline one with nothing to flash.
        QVERIFY(CardTicker::shared().timer().isActive());
        QCOMPARE(CardTicker::shared().timer().interval(), CardTicker::SECOND_MS);
        QCOMPARE(card.findChildren<QFrame *>(QStringLiteral("metric_card")).size(), 4);
    }

    // The rows sit on both sides of the limits: 60 is orange and 61 teal, while 21 is still orange
    // without an alarm and 20 raises the low-battery one. On the alarm card both link icons take
    // the ink, whatever their level, because the level colours give way to the card's surface.
    void first_status_goes_online_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<int>("battery");
        QTest::addColumn<int>("rssi");
        QTest::addColumn<QColor>("battery_color");
        QTest::addColumn<QColor>("signal_color");
        QTest::addColumn<bool>("low_battery"); // the low-battery alarm: a cyan card, the ink on it
        QTest::newRow("battery 60") << "light" << 60 << -55 << QColor("#FF9800") << TEAL << false;
        QTest::newRow("battery 61") << "light" << 61 << -45 << TEAL << TEAL << false;
        QTest::newRow("battery 21, level 2") << "light" << 21 << -65 << QColor("#FF9800") << QColor("#212121") << false;
        QTest::newRow("battery 20, level 1") << "light" << 20 << -75 << INK << INK << true;
        QTest::newRow("battery 0, level 0") << "light" << 0 << -90 << INK << INK << true;
        QTest::newRow("dark battery 60") << "dark" << 60 << -65 << QColor("#FFC107") << QColor("#FFFFFF") << false;
    }
    void first_status_goes_online()
    {
        QFETCH(QString, theme);
        QFETCH(int, battery);
        QFETCH(int, rssi);
        QFETCH(QColor, battery_color);
        QFETCH(QColor, signal_color);
        QFETCH(bool, low_battery);
        // Link icons in their own colour: the level colour goes to the label's
        // foreground, never into the drawing.
        Fixture f(Json{{"room_number", "101"}, {"baby_name", "小明"}}, [&theme](const ResourceRoot &resources) {
            // Only the two link drawings are replaced, and only in the folder of the theme under
            // test. The lambda may hold theme by reference because the constructor calls it before
            // returning.
            for (const char *file : {"battery.svg", "bluetooth.svg"})
                ResourceRoot::write_own_colour(resources.icon(theme, QLatin1String(file)), OWN);
        });
        // The fixture has already built the card in the light theme, so the dark row needs the
        // setting changed and the icons reloaded before the device connects.
        f.settings.set("theme", jsonutil::ss(theme));
        f.card->reload_theme_icons();
        f.online(battery, rssi);
        QVERIFY(!f.find<QWidget>("link_status_group")->isHidden());
        QCOMPARE(f.text("battery_label"), QStringLiteral("%1%").arg(battery));
        // The expected percentage comes from the record, so this checks that the label shows the
        // record's figure, not how a signal strength is converted.
        QCOMPARE(f.text("signal_label"), QStringLiteral("%1%").arg(f.record.get_signal_percent()));
        QCOMPARE(fg(f.find("battery_icon")), battery_color);
        QCOMPARE(centre_pixel(f.find("battery_icon")), OWN);
        QCOMPARE(centre_pixel(f.find("bluetooth_icon")), OWN);
        QCOMPARE(fg(f.find("bluetooth_icon")), signal_color);
        // QFontInfo reports the font that was actually resolved, so a size that was requested but
        // not honoured would be noticed.
        QCOMPARE(QFontInfo(text_font(f.find("battery_label"))).pixelSize(), f.card->sizes().footer_px);
        for (const char *value : {"metric_posture_text", "metric_status_text", "metric_temp_text", "metric_rr_text"})
            QCOMPARE(f.text(value), QStringLiteral("--"));
        // The device is connected but has sent no readings: the values stay at the placeholder
        // while their icons already take the connected colour.
        for (const char *icon : {"metric_posture_icon", "metric_status_icon", "metric_temp_icon", "metric_rr_icon"})
            QCOMPARE(centre_pixel(f.find(icon)), low_battery ? INK : TEAL);
        QVERIFY(f.find<QWidget>("connection_group")->isHidden());
        QCOMPARE(f.card->mode(), low_battery ? DeviceCard::Mode::ALARM : DeviceCard::Mode::QUIET);
        QCOMPARE(fg(f.find("baby_name_label")),
                 low_battery ? INK : QColor(theme == QLatin1String("dark") ? "#54D5CE" : "#1E9E97"));
        QCOMPARE(fg(f.find("room_label")),
                 low_battery ? INK : QColor(theme == QLatin1String("dark") ? "#FFFFFF" : "#585858"));
        // The slashes on both sides make sure that the theme matches as a folder in the path and
        // not as part of some other name.
        QVERIFY(f.find("battery_icon")->property("icon_key").toString().contains(QLatin1Char('/') + theme + QLatin1Char('/')));
    }

    // The sizes hold under an application sheet that sets a size for every
    // widget: the floor's pixel sizes, scaled alike on a larger card.
    void size_table_data()
    {
        // At 1.25 the floor's 28, 24 and 12 become 35, 30 and 15. At 3.0 plain scaling would give
        // 84, 72 and 36; the expected 44, 38 and 19 are where growth stops.
        QTest::addColumn<double>("scale");
        QTest::addColumn<QList<int>>("px"); // room, name, alarm, values, footer
        QTest::newRow("floor") << 1.0 << QList<int>{28, 24, 24, 24, 12};
        QTest::newRow("1.25") << 1.25 << QList<int>{35, 30, 30, 30, 15};
        QTest::newRow("capped") << 3.0 << QList<int>{44, 38, 38, 38, 19};
    }
    void size_table()
    {
        QFETCH(double, scale);
        QFETCH(QList<int>, px);
        // Set before the card is created, so the card has to hold its sizes from its first polish
        // on. 12 px equals the footer size at the floor, so it is the larger labels that would
        // reveal the sheet winning.
        qApp->setStyleSheet(QStringLiteral("QWidget { font-size: 12px; }"));
        Fixture f;
        const QSize floor = DeviceCardFloor::size();
        // Rounded up, so the card isn't a pixel short of the scale; a truncated height could push
        // a font down to the next smaller size.
        const QSize size(static_cast<int>(std::ceil(floor.width() * scale)),
                         static_cast<int>(std::ceil(floor.height() * scale)));
        f.card->setFixedSize(size);
        // All sizes are derived from the height given here, which sizes().height then reports. The
        // card isn't shown in this test, so the call is made directly.
        f.card->apply_scaled_typography(size.height());
        const DeviceCardSizes &sizes = f.card->sizes();
        QCOMPARE(sizes.height, size.height());
        QCOMPARE(f.find<QFrame>("notification_frame")->height(), sizes.notification_height);
        for (int i = 0; i < 4; ++i)
            QCOMPARE(f.tile(i)->height(), sizes.metric_height);
        // Five sizes cover nine labels: the four readings share px[3], and the connection and
        // device labels of the footer share px[4].
        const QList<QPair<const char *, int>> fonts = {
            {"room_label", px[0]},          {"baby_name_label", px[1]},     {"notification_label", px[2]},
            {"metric_posture_text", px[3]}, {"metric_status_text", px[3]},  {"metric_temp_text", px[3]},
            {"metric_rr_text", px[3]},      {"device_connection_label", px[4]}, {"device_id_label", px[4]}};
        for (const auto &[name, expected] : fonts) {
            const QFont font = text_font(f.find(name));
            // The message names the label and its size, since in a loop the failing line alone
            // wouldn't tell which label was wrong.
            QVERIFY2(QFontInfo(font).pixelSize() == expected,
                     qPrintable(QStringLiteral("%1: %2 px").arg(QLatin1String(name)).arg(QFontInfo(font).pixelSize())));
        }
        for (const char *icon : {"metric_posture_icon", "metric_status_icon", "metric_temp_icon", "metric_rr_icon"}) {
            QCOMPARE(f.find(icon)->size(), QSize(sizes.metric_icon, sizes.metric_icon));
            // The pixmap's size is divided by its device pixel ratio before comparing, so a
            // sharper pixmap on a high-density screen still counts as the right size.
            QCOMPARE(f.find(icon)->pixmap().deviceIndependentSize().toSize(), QSize(sizes.metric_icon, sizes.metric_icon));
        }
        QVERIFY(f.find<QPushButton>("detail_button")->height() >= 32);
    }

    // Values read from 2 m at every card size: never below 24 px, the
    // temperature whole in its tile, the four tiles of one width.
    void values_fit_their_tiles_data()
    {
        QTest::addColumn<double>("scale");
        QTest::newRow("floor") << 1.0;
        QTest::newRow("a wider card") << 1.2;
        QTest::newRow("largest sizes") << 1.8;
    }
    void values_fit_their_tiles()
    {
        QFETCH(double, scale);
        Fixture f;
        f.online();
        // Wide contents for the tiles: a temperature with its unit, a three-digit breathing rate
        // and a posture text. The message has no wave value, and the status tile's text is not
        // measured below.
        f.data(Json{{"temp", 36.6}, {"rr", 124}, {"pos", "POS_HANDSTAND"}, {"sleep", "sleep"}});
        const QSize floor = DeviceCardFloor::size();
        const QSize size(static_cast<int>(floor.width() * scale), static_cast<int>(floor.height() * scale));
        f.card->setFixedSize(size);
        f.card->apply_scaled_typography(size.height());
        // The tiles get their real widths from the layout once the card is shown, so measuring
        // before this would compare the texts with meaningless widths.
        f.card->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.card.get()));
        const int tile_width = f.tile(0)->width();
        // Tiles may differ by one pixel, because a width that doesn't divide by four leaves a
        // remainder for the layout to hand out.
        for (int i = 1; i < 4; ++i)
            QVERIFY(std::abs(f.tile(i)->width() - tile_width) <= 1);
        for (const char *name : {"metric_temp_text", "metric_rr_text", "metric_posture_text"}) {
            QLabel *label = f.find(name);
            const QFont font = text_font(label);
            QVERIFY(QFontInfo(font).pixelSize() >= 24);
            // The text's advance in the font it is drawn with must not exceed the label's width,
            // otherwise it would be clipped.
            QVERIFY2(QFontMetrics(font).horizontalAdvance(label->text()) <= label->width(),
                     qPrintable(QStringLiteral("%1 %2 px in %3 px").arg(label->text()).arg(font.pixelSize()).arg(label->width())));
        }
        // The other texts may be drawn smaller to fit, down to the 24 px checked above; the
        // temperature has to keep the full value size.
        QCOMPARE(text_font(f.find("metric_temp_text")).pixelSize(), f.card->sizes().value_px);
    }

    // The budget is 16 units, a Chinese character taking two and a Latin letter one. Nine Chinese
    // characters need 18, so eight remain. With one Latin letter in front, the eighth Chinese
    // character would end at 17, so the cut comes at 15. In the row ending in bc, the b fills unit
    // 16 and the c is dropped.
    void baby_name_truncation_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("nine chinese") << QStringLiteral("一二三四五六七八九") << QStringLiteral("一二三四五六七八");
        QTest::newRow("eight chinese") << QStringLiteral("一二三四五六七八") << QStringLiteral("一二三四五六七八");
        QTest::newRow("nineteen latin") << QStringLiteral("abcdefghijklmnopqrs") << QStringLiteral("abcdefghijklmnop");
        QTest::newRow("two latin, eight chinese") << QStringLiteral("ab一二三四五六七八") << QStringLiteral("ab一二三四五六七");
        QTest::newRow("one latin, eight chinese") << QStringLiteral("a一二三四五六七八") << QStringLiteral("a一二三四五六七");
        QTest::newRow("odd budget then latin") << QStringLiteral("a一二三四五六七bc") << QStringLiteral("a一二三四五六七b");
        QTest::newRow("empty") << QString() << QStringLiteral("未命名");
    }
    void baby_name_truncation()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QCOMPARE(DeviceCard::_truncate_baby_name(name), shown);
        Fixture f(Json{{"baby_name", jsonutil::ss(name)}});
        // The label says that the name was cut; the tooltip has all of it.
        const bool cut = !name.isEmpty() && shown != name;
        // An empty name is excluded from cut: the label then shows the placeholder, which differs
        // from the name without being a shortened form of it, so it must not get an ellipsis.
        QCOMPARE(f.text("baby_name_label"), cut ? shown + QStringLiteral("…") : shown);
        QCOMPARE(f.find("baby_name_label")->toolTip(), name);
    }

    // The same wave of 0.05 reads as a pause, or as a counter when the pause alarm is enabled. The
    // texts don't simply follow the size of the value: 3.0 is movement, but 4.0 reads as breathing
    // again. The last two rows pin the temperature limit: 34.0 is warm enough and 33.9 is not.
    void wave_texts_data()
    {
        QTest::addColumn<Json>("message");
        QTest::addColumn<bool>("pause_alarm_enabled");
        QTest::addColumn<QString>("text");
        QTest::newRow("0.05 untimed") << Json{{"wave", 0.05}} << false << "暂停";
        QTest::newRow("0.05 timed") << Json{{"wave", 0.05}} << true << "4/15";
        QTest::newRow("0.5") << Json{{"wave", 0.5}} << true << "呼吸";
        QTest::newRow("1.9") << Json{{"wave", 1.9}} << true << "呼吸";
        QTest::newRow("2.7") << Json{{"wave", 2.7}} << true << "晃动";
        QTest::newRow("3.0") << Json{{"wave", 3.0}} << true << "运动";
        QTest::newRow("4.0") << Json{{"wave", 4.0}} << true << "呼吸";
        QTest::newRow("warm 1") << Json{{"temp", 34.0}, {"wave", 1}} << true << "呼吸";
        QTest::newRow("cold 1") << Json{{"temp", 33.9}, {"wave", 1}} << true << "未启动";
    }
    void wave_texts()
    {
        QFETCH(Json, message);
        QFETCH(bool, pause_alarm_enabled);
        QFETCH(QString, text);
        Fixture f;
        // Applied before the message, because the message is judged under the settings in force
        // when it arrives.
        f.record.update_alarm_settings(Json{{"breathing_pause_alarm_enabled", pause_alarm_enabled}});
        f.data(message);
        QCOMPARE(f.text("metric_status_text"), text);
        // Only the row below the temperature limit has the greyed text; the icon stays teal in all
        // rows. No status message is sent, so a data message alone is enough to take the card out
        // of its offline colours.
        const bool gated = text == QStringLiteral("未启动");
        QCOMPARE(fg(f.find("metric_status_text")), gated ? QColor("#757575") : NEUTRAL);
        QCOMPARE(centre_pixel(f.find("metric_status_icon")), TEAL);
    }

    // The later messages carry nothing but a temperature. At 33.9 the breathing texts are
    // withheld, and at 34.0 the rate of 24 comes back without being sent again, so the limit hides
    // the readings and doesn't erase them.
    void low_temperature_gate()
    {
        Fixture f;
        f.data(Json{{"temp", 36.5}, {"wave", 1}, {"rr", 24}});
        f.data(Json{{"temp", 33.9}});
        QCOMPARE(f.text("metric_status_text"), QStringLiteral("未启动"));
        QCOMPARE(f.text("metric_rr_text"), QStringLiteral("--"));
        QCOMPARE(fg(f.find("metric_status_text")), QColor("#757575"));
        QCOMPARE(fg(f.find("metric_rr_text")), QColor("#757575"));
        f.data(Json{{"temp", 34.0}});
        QCOMPARE(f.text("metric_status_text"), QStringLiteral("呼吸"));
        QCOMPARE(f.text("metric_rr_text"), QStringLiteral("24"));
        QCOMPARE(fg(f.find("metric_rr_text")), NEUTRAL);
    }

    void value_colours_data()
    {
        QTest::addColumn<QString>("state"); // plain, alarm, offline, dark
        QTest::addColumn<QColor>("text");
        QTest::addColumn<QColor>("icon");
        QTest::newRow("plain") << "plain" << NEUTRAL << TEAL;
        // Fever, posture and rapid breathing are medium: a yellow card on
        // which the alarming values stand out inverted, in the yellow.
        QTest::newRow("alarm") << "alarm" << YELLOW << YELLOW;
        QTest::newRow("offline") << "offline" << OFFLINE_TEXT << OFFLINE_TEXT;
        QTest::newRow("dark") << "dark" << QColor("#FFFFFF") << TEAL;
    }
    void value_colours()
    {
        QFETCH(QString, state);
        QFETCH(QColor, text);
        QFETCH(QColor, icon);
        Fixture f;
        if (state == QLatin1String("dark"))
            f.settings.set("theme", "dark");
        f.record.update_alarm_settings(Json{{"prone_sleep_alarm", true}, {"rapid_breathing_alarm_enabled", true},
                                            {"rapid_breathing_threshold", 30}});
        // The alarm row sends 21 readings a second apart, so the last comes 20 seconds after the
        // first. The plain row has the same posture and the same rate of 42 against a threshold of
        // 30, but sends them once and must stay in the neutral colour.
        const int repeats = state == QLatin1String("alarm") ? 21 : 1;
        for (int i = 0; i < repeats; ++i) {
            // 36.46 is there for the rounding: the tile shows one decimal, 36.5°C.
            f.data(Json{{"temp", state == QLatin1String("alarm") ? 38.6 : 36.46}, {"pos", "POS_LIEDOWN"}, {"rr", 42}});
            f.clock.advance(1);
        }
        // The link is dropped after the readings, and the texts compared below are unchanged:
        // going offline greys the last values and doesn't clear them.
        if (state == QLatin1String("offline"))
            f.record.process_status_message(Json{{"event", "disconnect"}});
        QCOMPARE(f.text("metric_temp_text"), state == QLatin1String("alarm") ? QStringLiteral("38.6°C") : QStringLiteral("36.5°C"));
        QCOMPARE(f.text("metric_posture_text"), QStringLiteral("趴睡"));
        QCOMPARE(f.text("metric_rr_text"), QStringLiteral("42"));
        for (const char *name : {"metric_temp", "metric_posture", "metric_rr"}) {
            const QByteArray text_name = QByteArray(name) + "_text";
            const QByteArray icon_name = QByteArray(name) + "_icon";
            QCOMPARE(fg(f.find(text_name.constData())), text);
            QCOMPARE(centre_pixel(f.find(icon_name.constData())), icon);
        }
    }

    // The lower-case pos_left shows that the code is matched without regard to case. CRYING
    // arrives in the same field as the postures and is shown in the same tile.
    void posture_texts_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("flat") << "POS_FLAT" << "平躺";
        QTest::newRow("left") << "pos_left" << "左侧";
        QTest::newRow("right") << "POS_RIGHT" << "右侧";
        QTest::newRow("handstand") << "POS_HANDSTAND" << "倒立";
        QTest::newRow("crying") << "CRYING" << "大哭";
        QTest::newRow("unknown") << "UNKNOWN" << "未知";
    }
    void posture_texts()
    {
        QFETCH(QString, code);
        QFETCH(QString, text);
        Fixture f;
        f.data(Json{{"pos", jsonutil::ss(code)}, {"temp", 36.5}});
        QCOMPARE(f.text("metric_posture_text"), text);
    }

    // The codes come in both cases, as in the posture rows. An empty file name means that the icon
    // has to be hidden, which is expected when the child is awake and also when the link is lost
    // during sleep.
    void sleep_icon_data()
    {
        QTest::addColumn<QString>("sleep");
        QTest::addColumn<bool>("offline");
        QTest::addColumn<QString>("file"); // empty: hidden
        QTest::newRow("sleep") << "sleep" << false << "normal_stu_sleep.svg";
        QTest::newRow("unworn") << "UNWORN" << false << "normal_stu_unware.svg";
        QTest::newRow("wake") << "wake" << false << "";
        QTest::newRow("sleep offline") << "sleep" << true << "";
    }
    void sleep_icon()
    {
        QFETCH(QString, sleep);
        QFETCH(bool, offline);
        QFETCH(QString, file);
        Fixture f;
        f.data(Json{{"sleep", jsonutil::ss(sleep)}, {"pos", "POS_FLAT"}});
        if (offline)
            f.record.process_status_message(Json{{"event", "disconnect"}});
        QLabel *icon = f.find("sleep_icon");
        QCOMPARE(!icon->isHidden(), !file.isEmpty());
        if (!file.isEmpty()) {
            // The drawings are all the same square, so the pixel can't tell the sleep drawing from
            // the unworn one; the icon_file property can.
            QCOMPARE(icon->property("icon_file").toString(), file);
            QCOMPARE(centre_pixel(icon), TEAL);
        }
    }

    // The card's tick only moves the counter: the pause rule runs at the
    // record's deadline (the ward's timer), so a card that is not ticking,
    // hidden or stalled, cannot delay the alarm.
    void breathing_pause_counter_and_deadline()
    {
        Fixture f;
        QSignalSpy raised(&f.record, &DeviceData::alarm_triggered);
        // The wave of 0.0 starts the count, and the counter opens at 4, not at 0.
        f.data(Json{{"temp", 36.5}, {"wave", 0.0}});
        QCOMPARE(f.text("metric_status_text"), QStringLiteral("4/15"));
        // Counter floor(4 + elapsed) reaches 15 eleven seconds in.
        QCOMPARE(f.record.next_deadline(), std::optional<double>(f.clock.steady() + 11.0));
        // on_second() is called by hand, in step with the fake clock; no event loop runs here, so
        // the shared ticker can't add ticks of its own. After the eleventh step the counter reads
        // 15/15 and still nothing has been raised, because ticking the card doesn't evaluate the
        // rule.
        for (int second = 1; second <= 11; ++second) {
            f.clock.advance(1);
            f.card->on_second();
            QCOMPARE(f.text("metric_status_text"), QStringLiteral("%1/15").arg(4 + second));
        }
        QCOMPARE(raised.size(), 0);
        QVERIFY(!f.card->is_alarm_active);
        QCOMPARE(fg(f.find("metric_status_text")), NEUTRAL);

        // This call is what raises the alarm. It is given the same steady time that
        // next_deadline() was measured against, and returns true because something was due.
        QVERIFY(f.record.run_deadlines(f.clock.steady()));
        QCOMPARE(raised.size(), 1);
        QCOMPARE(raised.at(0).at(1).toString(), QStringLiteral("breathing_weak"));
        QCOMPARE(f.text("notification_label"), QStringLiteral("呼吸暂停警告"));
        QVERIFY(f.card->is_alarm_active);
        QVERIFY(f.card->is_blinking());
        QCOMPARE(f.card->alarm_priority(), std::optional<AlarmPriority>(AlarmPriority::HIGH));
        QVERIFY(!f.record.next_deadline()); // raised: nothing more to time
        f.clock.advance(1);
        f.card->on_second();
        QCOMPARE(f.text("metric_status_text"), QStringLiteral("16/15"));
        QCOMPARE(fg(f.find("metric_status_text")), RED);
        // 512 seconds have passed since the pause began, so the count would be 516; the display
        // stops at 99.
        f.clock.advance(500);
        f.card->on_second();
        QCOMPARE(f.text("metric_status_text"), QStringLiteral("99/15"));
        QCOMPARE(raised.size(), 1);

        // Breathing again: nobody handled it, so it stays shown as ended.
        f.data(Json{{"wave", 0.6}});
        QCOMPARE(f.text("metric_status_text"), QStringLiteral("呼吸"));
        QVERIFY2(f.text("notification_label").startsWith(QStringLiteral("呼吸暂停 已恢复 ")),
                 qPrintable(f.text("notification_label")));
        QVERIFY(f.card->is_alarm_active);
        // Ten more minutes must not raise the alarm a second time.
        f.clock.advance(600);
        f.card->on_second();
        QCOMPARE(raised.size(), 1);
    }

    // Each priority in its own colour on the line and the icon; high and
    // medium flash, low stays; a paused alarm keeps its colour and stops
    // flashing, and the card goes on showing it with the time left.
    void alarm_line_by_priority_data()
    {
        // The enums travel through the table as int and are cast back in the test. The paused
        // lines start at 2:00, the full length of the audio pause.
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("priority");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("paused_line");
        QTest::addColumn<bool>("flashes");
        QTest::newRow("breathing pause, high") << int(AlarmType::BREATHING_WEAK) << int(AlarmPriority::HIGH)
                                               << "呼吸暂停警告" << "呼吸暂停 已静音 2:00" << true;
        QTest::newRow("fever, medium") << int(AlarmType::HIGH_TEMP) << int(AlarmPriority::MEDIUM) << "高温警告"
                                       << "高温 已静音 2:00" << true;
        QTest::newRow("sensor off, medium") << int(AlarmType::SENSOR_UNWORN) << int(AlarmPriority::MEDIUM)
                                            << "传感器未佩戴" << "传感器未佩戴 已静音 2:00" << true;
        QTest::newRow("battery, low") << int(AlarmType::BATTERY_LOW) << int(AlarmPriority::LOW) << "电量低"
                                      << "电量低 已静音 2:00" << false;
    }
    void alarm_line_by_priority()
    {
        QFETCH(int, type);
        QFETCH(int, priority);
        QFETCH(QString, line);
        QFETCH(QString, paused_line);
        QFETCH(bool, flashes);
        Fixture f;
        f.online();
        const auto t = static_cast<AlarmType>(type);
        const auto p = static_cast<AlarmPriority>(priority);
        const QColor colour = DeviceCard::priority_color(p);
        // Raises the alarm directly, without the readings that would normally lead to it, so each
        // type can be tested alone.
        f.record.trigger_alarm(t, alarm_message_of(t));
        DeviceCard &card = *f.card;
        // On the priority's colour, in the ink that reads on it.
        QCOMPARE(f.text("notification_label"), line);
        QCOMPARE(fg(f.find("notification_label")), DeviceCard::priority_ink(p));
        QCOMPARE(card.mode(), DeviceCard::Mode::ALARM);
        QVERIFY(card.is_alarm_active);
        QCOMPARE(card.alarm_priority(), std::optional<AlarmPriority>(p));
        QCOMPARE(card.is_blinking(), flashes);
        // The object name carries the flash phase: device_card_alarm is the strong look and
        // device_card the weak one. The two waits prove that the running ticker flips the card.
        // They end in the weak phase, so the manual toggles that follow must give strong, weak,
        // strong; no events are processed between them, so the ticker can't interfere.
        if (flashes) {
            QTRY_COMPARE_WITH_TIMEOUT(card.objectName(), QStringLiteral("device_card_alarm"), 5000);
            QTRY_COMPARE_WITH_TIMEOUT(card.objectName(), QStringLiteral("device_card"), 5000);
            const QStringList expected = {QStringLiteral("device_card_alarm"), QStringLiteral("device_card"),
                                          QStringLiteral("device_card_alarm")};
            for (const QString &name : expected) {
                card.toggle_alarm_blink();
                QCOMPARE(card.objectName(), name);
            }
        } else {
            // Steady: the strong look throughout.
            QCOMPARE(card.objectName(), QStringLiteral("device_card_alarm"));
            // Two half periods of the medium flash are enough for a card that was wrongly flashing
            // to have changed its name.
            QTest::qWait(2 * info_of(AlarmPriority::MEDIUM).flash_half_period_ms);
            QCOMPARE(card.objectName(), QStringLiteral("device_card_alarm"));
        }

        // What the ward does after the dialog: the sound pauses, the card stays.
        QCOMPARE(f.record.silence_alarm_by_type(category_of(t)).size(), std::size_t(1));
        // The pause is recorded in the record; this call makes the card read it and settle into
        // its paused look.
        card.update_alarm_display();
        QVERIFY(card.is_alarm_active);
        QVERIFY(!card.is_blinking());
        QCOMPARE(card.objectName(), QStringLiteral("device_card_alarm"));
        // Handled: a calm card framed in the colour, the line in it.
        QCOMPARE(f.text("notification_label"), paused_line);
        QCOMPARE(card.mode(), DeviceCard::Mode::PAUSED);
        QCOMPARE(fg(f.find("notification_label")), DeviceCard::calm_ink(p, QStringLiteral("light")));
        // On a dark card the priority's colour is readable as text and is used as it is. The light
        // theme has its own ink, such as AMBER for medium.
        QCOMPARE(DeviceCard::calm_ink(p, QStringLiteral("dark")), colour);
        // Waits past two half periods of this priority with 50 ms to spare, so a flash that was
        // not really stopped would show.
        QTest::qWait(2 * info_of(p).flash_half_period_ms + 50);
        QCOMPARE(card.objectName(), QStringLiteral("device_card_alarm"));
    }

    // A block shows every alarm in its colour without flashing.
    void blocked_alarm_is_shown_without_flashing()
    {
        Fixture f;
        f.online();
        // Blocked before the alarm is raised, so the card must not flash even once.
        f.record.set_alarm_blocked(true);
        f.record.trigger_alarm(AlarmType::BREATHING_WEAK, alarm_message_of(AlarmType::BREATHING_WEAK));
        QCOMPARE(f.text("notification_label"), QStringLiteral("呼吸暂停警告"));
        QCOMPARE(fg(f.find("notification_label")), DeviceCard::priority_ink(AlarmPriority::HIGH));
        QCOMPARE(f.card->mode(), DeviceCard::Mode::ALARM);
        QVERIFY(f.card->is_alarm_active);
        QVERIFY(!f.card->is_blinking());
        QTest::qWait(3 * info_of(AlarmPriority::HIGH).flash_half_period_ms);
        QCOMPARE(f.card->objectName(), QStringLiteral("device_card_alarm"));
        // Lifting the block doesn't raise anything new: the alarm was held all along, and after
        // the refresh the card starts to flash for it.
        f.record.set_alarm_blocked(false);
        f.card->update_alarm_display();
        QVERIFY(f.card->is_blinking());
    }

    // An alarm whose condition ended before anyone handled it stays on the
    // card with the time it ended, until acknowledged.
    void ended_alarm_stays_until_acknowledged()
    {
        Fixture f;
        f.online();
        // Three readings in a row raise the fever alarm; no time passes between them.
        for (int i = 0; i < 3; ++i)
            f.data(Json{{"temp", 39.1}});
        QCOMPARE(f.text("notification_label"), QStringLiteral("高温警告"));
        // Worked out before the clock moves, hence the 5 seconds added. The clock counts in
        // seconds and QDateTime in milliseconds, hence the factor of 1000; the result is in local
        // time.
        const QString ended_at = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>((f.clock.now() + 5) * 1000.0))
                                     .toString(QStringLiteral("HH:mm:ss"));
        f.clock.advance(5);
        f.data(Json{{"temp", 36.6}});
        QCOMPARE(f.text("notification_label"), QStringLiteral("高温 已恢复 ") + ended_at);
        QVERIFY(f.card->is_alarm_active);
        QVERIFY(f.card->is_blinking());
        // The value itself is fine again: the card's ink, not inverted.
        QCOMPARE(fg(f.find("metric_temp_text")), INK);
        // The same call that pauses an alarm that still holds acknowledges one that has ended, and
        // the card then has nothing left to show. Compare pause_counts_down_and_the_alarm_returns,
        // where the fever is still there.
        const std::vector<HandledAlarm> handled = f.record.silence_alarm_by_type(AlarmCategory::TEMPERATURE);
        QCOMPARE(handled.size(), std::size_t(1));
        QVERIFY(handled.front().acknowledged);
        f.card->update_alarm_display();
        QCOMPARE(f.text("notification_label"), QStringLiteral("无警报"));
        QVERIFY(!f.card->is_alarm_active);
    }

    // A reading older than 30 s is greyed and its time is in the footer.
    void stale_reading_is_greyed_with_its_time_data()
    {
        QTest::addColumn<double>("age");
        QTest::addColumn<bool>("stale");
        QTest::newRow("29 s") << 29.0 << false;
        QTest::newRow("31 s") << 31.0 << true;
    }
    void stale_reading_is_greyed_with_its_time()
    {
        QFETCH(double, age);
        QFETCH(bool, stale);
        Fixture f;
        f.online();
        // The reading's time is noted before the clock moves on, because the footer must show when
        // the value arrived and not when it became stale.
        const QString at = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(f.clock.now() * 1000.0))
                               .toString(QStringLiteral("HH:mm:ss"));
        f.data(Json{{"temp", 36.6}, {"rr", 30}});
        QLabel *footer = f.find("stale_reading_label");
        QVERIFY(footer->isHidden());
        f.clock.advance(age);
        f.online(); // the link is alive; only the readings stopped
        // Staleness depends on time passing and not on a message, so the card has to notice it on
        // its tick.
        f.card->on_second();
        QCOMPARE(f.card->is_stale(), stale);
        QCOMPARE(footer->isHidden(), !stale);
        for (const char *value : {"metric_temp_text", "metric_rr_text"})
            QCOMPARE(fg(f.find(value)), stale ? GREY : NEUTRAL);
        if (stale)
            QCOMPARE(footer->text(), QStringLiteral("更新于 ") + at);
        // A fresh reading is current again at once.
        f.data(Json{{"temp", 36.7}});
        // No tick is needed here: the new reading itself clears the stale look, even though the
        // message carries only the temperature.
        QVERIFY(footer->isHidden());
        QCOMPARE(fg(f.find("metric_temp_text")), NEUTRAL);
    }

    // Handled: the line counts the audio pause down each second, the value
    // keeps the alarm colour while the fever lasts, and the alarm look is
    // back the moment the pause ends if the fever is still there.
    void pause_counts_down_and_the_alarm_returns_data()
    {
        QTest::addColumn<double>("later"); // temperature read during the pause
        QTest::addColumn<bool>("returns");
        QTest::newRow("fever holds") << 39.1 << true;
        QTest::newRow("fever gone") << 36.8 << false;
    }
    void pause_counts_down_and_the_alarm_returns()
    {
        QFETCH(double, later);
        QFETCH(bool, returns);
        Fixture f;
        f.online();
        // The window's answer to the request, without its dialog.
        connect(f.card.get(), &DeviceCard::alarm_action_requested, this,
                [&f](const QString &, AlarmCategory category) { f.record.silence_alarm_by_type(category); });
        for (int i = 0; i < 3; ++i)
            f.data(Json{{"temp", 39.1}});
        QVERIFY(f.card->is_blinking());
        QCOMPARE(f.text("notification_label"), QStringLiteral("高温警告"));
        // The signal is delivered directly within the same thread, so the lambda has already
        // paused the alarm when mousePress() returns.
        QTest::mousePress(f.find("notification_label"), Qt::LeftButton);
        f.card->update_alarm_display();
        QVERIFY(!f.card->is_blinking());
        QVERIFY(f.card->is_alarm_active);
        QCOMPARE(f.text("notification_label"), QStringLiteral("高温 已静音 2:00"));
        QCOMPARE(f.card->mode(), DeviceCard::Mode::PAUSED);
        QCOMPARE(fg(f.find("metric_temp_text")), AMBER);
        // 15 of the 120 seconds are gone, which leaves 1:45. The 104 further down make 119 and
        // leave 0:01, and one more second ends the pause.
        f.clock.advance(15);
        f.card->on_second();
        QCOMPARE(f.text("notification_label"), QStringLiteral("高温 已静音 1:45"));
        f.data(Json{{"temp", later}});
        // One normal reading is enough to end the fever. The value returns to the neutral colour
        // and the line clears, although the pause still had time to run.
        QCOMPARE(fg(f.find("metric_temp_text")), returns ? AMBER : NEUTRAL);
        // A handled fever that ends is over: nothing left to acknowledge.
        QCOMPARE(f.text("notification_label"),
                 returns ? QStringLiteral("高温 已静音 1:45") : QStringLiteral("无警报"));
        f.clock.advance(104);
        f.card->on_second();
        QCOMPARE(f.text("notification_label"), returns ? QStringLiteral("高温 已静音 0:01") : QStringLiteral("无警报"));
        f.clock.advance(1);
        f.card->on_second();
        // With the fever still there the card flashes again without a new reading: the tick at the
        // end of the pause is enough.
        QCOMPARE(f.card->is_blinking(), returns);
        QCOMPARE(f.text("notification_label"), returns ? QStringLiteral("高温警告") : QStringLiteral("无警报"));
    }

    // Cards that start alarming at different moments flash together, each
    // priority on its own shared phase.
    void alarming_cards_blink_in_phase()
    {
        CardTicker &ticker = CardTicker::shared();
        Fixture a;
        a.online();
        a.record.trigger_alarm(AlarmType::BREATHING_WEAK, alarm_message_of(AlarmType::BREATHING_WEAK));
        // Puts the second alarm more than half a period after the first. If each card counted from
        // its own alarm, the two would be out of step.
        QTest::qWait(info_of(AlarmPriority::HIGH).flash_half_period_ms + 30);
        Fixture b(Json{{"room_number", "102"}});
        b.online();
        b.record.trigger_alarm(AlarmType::CHOKING, alarm_message_of(AlarmType::CHOKING));
        // The second card has to join the current phase as soon as its alarm is raised, not at the
        // next flip.
        QCOMPARE(a.card->objectName(), b.card->objectName());
        int high_flips = 0;
        int mismatches = 0;
        // Receiver for the connection below. The ticker outlives this test, so the connection must
        // end with it; scope is declared after everything the lambda refers to and is therefore
        // destroyed before any of it.
        QObject scope;
        // Connected after the cards: runs once both have taken the phase.
        connect(&ticker, &CardTicker::blink, &scope, [&](AlarmPriority priority, bool strong) {
            if (priority != AlarmPriority::HIGH)
                return;
            ++high_flips;
            const QString wanted = strong ? QStringLiteral("device_card_alarm") : QStringLiteral("device_card");
            if (a.card->objectName() != wanted || b.card->objectName() != wanted)
                ++mismatches;
        });
        // Six flips are three full strong and weak cycles, enough to catch cards that start
        // together and then drift apart.
        QVERIFY(QTest::qWaitFor([&] { return high_flips >= 6; }, 10000));
        QCOMPARE(mismatches, 0);
        // The weak phase keeps the alarm frame; only a card with no alarm is plain.
        QCOMPARE(a.card->property("alarming").toBool(), true);
        QCOMPARE(b.card->property("alarming").toBool(), true);
    }

    // A lost link is said on the alarm line in the warning colour, values greyed.
    void offline_is_told_on_the_alarm_line()
    {
        Fixture f;
        f.online();
        f.data(Json{{"temp", 36.6}});
        QCOMPARE(f.text("notification_label"), QStringLiteral("无警报"));
        f.record.process_status_message(Json{{"event", "device_status"}, {"connected", false}});
        QCOMPARE(f.record.status, DeviceStatus::OFFLINE);
        QCOMPARE(f.text("notification_label"), QStringLiteral("离线"));
        QCOMPARE(f.card->mode(), DeviceCard::Mode::OFFLINE);
        QCOMPARE(fg(f.find("notification_label")), QColor("#5E6366"));
        // The value is greyed but kept, and the alarm line changed from its calm text without an
        // alarm being raised.
        QCOMPARE(fg(f.find("metric_temp_text")), OFFLINE_TEXT);
    }

    // The press asks for the category of the most urgent alarm: priority
    // first, then the oldest, then the fixed order within a priority.
    void press_asks_for_the_most_urgent_data()
    {
        // The number after the plus sign counts the other alarms. With rapid breathing, a
        // breathing pause and low temperature raised in that order, the pause wins although it is
        // not the oldest, because it alone has high priority, and the line ends in +2.
        QTest::addColumn<QList<int>>("types"); // AlarmType values raised, in this order
        QTest::addColumn<bool>("spaced");      // a second between the raises
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("line");
        using A = AlarmType;
        QTest::newRow("posture before temperature, same moment")
            << QList<int>{int(A::HIGH_TEMP), int(A::POSTURE_ABNORMAL)} << false << "posture" << "姿态警告 +1";
        QTest::newRow("older medium first")
            << QList<int>{int(A::HIGH_TEMP), int(A::POSTURE_ABNORMAL)} << true << "temperature" << "高温警告 +1";
        QTest::newRow("pause over all") << QList<int>{int(A::BREATHING_RAPID), int(A::BREATHING_WEAK), int(A::LOW_TEMP)}
                                        << true << "breathing_pause" << "呼吸暂停警告 +2";
        QTest::newRow("high over an older medium") << QList<int>{int(A::HIGH_TEMP), int(A::CHOKING)} << true
                                                   << "choking" << "呛奶/运动/呼吸异常警告 +1";
        // Both alarms belong to the technical category, so the category alone wouldn't show which
        // was chosen; the line does.
        QTest::newRow("sensor off over battery") << QList<int>{int(A::BATTERY_LOW), int(A::SENSOR_UNWORN)} << true
                                                 << "technical" << "传感器未佩戴 +1";
        QTest::newRow("battery alone") << QList<int>{int(A::BATTERY_LOW)} << false << "technical" << "电量低";
    }
    void press_asks_for_the_most_urgent()
    {
        QFETCH(QList<int>, types);
        QFETCH(bool, spaced);
        QFETCH(QString, category);
        QFETCH(QString, line);
        Fixture f;
        f.online();
        for (int type : types) {
            const auto t = static_cast<AlarmType>(type);
            f.record.trigger_alarm(t, alarm_message_of(t));
            // With no step between them the alarms have the same time, and only the fixed order
            // can decide. A second between them lets age decide.
            if (spaced)
                f.clock.advance(1);
        }
        QCOMPARE(f.text("notification_label"), line);
        QSignalSpy requested(f.card.get(), &DeviceCard::alarm_action_requested);
        QTest::mousePress(f.find("notification_label"), Qt::LeftButton);
        QCOMPARE(requested.size(), 1);
        QCOMPARE(requested.at(0).at(0).toString(), QString::fromLatin1(MAC));
        QCOMPARE(value_of(requested.at(0).at(1).value<AlarmCategory>()), category);
        // The card only asks: the window runs the dialog and the pause.
        for (const AlarmCategory other : DeviceData::alarm_priority_categories())
            QVERIFY2(!f.record.is_alarm_silenced(other), qPrintable(value_of(other)));
        // The press alone must change nothing: the alarm is still active and the line is the same
        // as before.
        QVERIFY(f.card->is_alarm_active);
        QCOMPARE(f.text("notification_label"), line);
    }

    // A press anywhere on a card whose alarm wants a nurse asks for that
    // alarm; on a calm card it asks for the detail window. The detail and
    // to-do buttons do their own thing whatever the card shows.
    void clicks_data()
    {
        // The last three columns are how often each signal must fire for one press. No row expects
        // more than one signal in total, so a press that is handled both by a part and by the card
        // beneath it would fail.
        QTest::addColumn<QString>("target"); // object name, or metric_card:<index>
        QTest::addColumn<int>("button");
        QTest::addColumn<QString>("alarm"); // none, holding, ended, paused
        QTest::addColumn<int>("card_clicks");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("todos");
        QTest::newRow("room") << "room_label" << int(Qt::LeftButton) << "none" << 1 << 0 << 0;
        QTest::newRow("name") << "baby_name_label" << int(Qt::LeftButton) << "none" << 1 << 0 << 0;
        // One row for each tile, so no tile is left without its click handling.
        for (int i = 0; i < 4; ++i)
            QTest::addRow("tile %d", i) << QStringLiteral("metric_card:%1").arg(i) << int(Qt::LeftButton) << "none" << 1
                                        << 0 << 0;
        QTest::newRow("tile right button") << "metric_card:2" << int(Qt::RightButton) << "none" << 0 << 0 << 0;
        QTest::newRow("value text inside tile") << "metric_temp_text" << int(Qt::LeftButton) << "none" << 1 << 0 << 0;
        QTest::newRow("alarm line, no alarm") << "notification_label" << int(Qt::LeftButton) << "none" << 1 << 0 << 0;
        // An empty target stands for the card itself, pressed where none of its parts lie.
        QTest::newRow("card background, no alarm") << "" << int(Qt::LeftButton) << "none" << 1 << 0 << 0;
        QTest::newRow("alarm line, alarm") << "notification_label" << int(Qt::LeftButton) << "holding" << 0 << 1 << 0;
        QTest::newRow("alarm line, ended alarm") << "notification_label" << int(Qt::LeftButton) << "ended" << 0 << 1 << 0;
        QTest::newRow("alarm line right button") << "notification_label" << int(Qt::RightButton) << "holding" << 0 << 0
                                                 << 0;
        QTest::newRow("room, alarm") << "room_label" << int(Qt::LeftButton) << "holding" << 0 << 1 << 0;
        QTest::newRow("tile, alarm") << "metric_card:1" << int(Qt::LeftButton) << "holding" << 0 << 1 << 0;
        QTest::newRow("footer, alarm") << "device_id_label" << int(Qt::LeftButton) << "holding" << 0 << 1 << 0;
        QTest::newRow("battery icon, alarm") << "battery_icon" << int(Qt::LeftButton) << "holding" << 0 << 1 << 0;
        QTest::newRow("card background, alarm") << "" << int(Qt::LeftButton) << "holding" << 0 << 1 << 0;
        QTest::newRow("card background, ended alarm") << "" << int(Qt::LeftButton) << "ended" << 0 << 1 << 0;
        QTest::newRow("detail button, alarm") << "detail_button" << int(Qt::LeftButton) << "holding" << 1 << 0 << 0;
        QTest::newRow("detail button, no alarm") << "detail_button" << int(Qt::LeftButton) << "none" << 1 << 0 << 0;
        QTest::newRow("to-do button, alarm") << "todo_button" << int(Qt::LeftButton) << "holding" << 0 << 0 << 1;
        // Handled and holding: the line takes it up again, the rest opens the detail.
        QTest::newRow("alarm line, paused") << "notification_label" << int(Qt::LeftButton) << "paused" << 0 << 1 << 0;
        QTest::newRow("tile, paused") << "metric_card:0" << int(Qt::LeftButton) << "paused" << 1 << 0 << 0;
    }
    void clicks()
    {
        QFETCH(QString, target);
        QFETCH(int, button);
        QFETCH(QString, alarm);
        QFETCH(int, card_clicks);
        QFETCH(int, requests);
        QFETCH(int, todos);
        Fixture f;
        f.online();
        // The ended state is made by clearing an alarm that nobody handled, so it still waits for
        // an answer. The paused state is made by handling one that still holds. The refresh at the
        // end lets the card take up either.
        if (alarm != QLatin1String("none")) {
            f.record.trigger_alarm(AlarmType::HIGH_TEMP, QStringLiteral("高温警告"));
            if (alarm == QLatin1String("ended"))
                f.record.clear_alarm(AlarmType::HIGH_TEMP);
            if (alarm == QLatin1String("paused"))
                f.record.silence_alarm_by_type(AlarmCategory::TEMPERATURE);
            f.card->update_alarm_display();
        }
        f.card->setFixedSize(DeviceCardFloor::size());
        f.card->apply_scaled_typography(DeviceCardFloor::size().height());
        f.card->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.card.get()));
        QSignalSpy clicked(f.card.get(), &DeviceCard::card_clicked);
        QSignalSpy requested(f.card.get(), &DeviceCard::alarm_action_requested);
        QSignalSpy todo(f.card.get(), &DeviceCard::todo_clicked);
        QWidget *widget = f.card.get();
        // The part after the colon is the tile's index: metric_card:2 gives 2.
        if (target.startsWith(QLatin1String("metric_card:")))
            widget = f.tile(target.section(QLatin1Char(':'), 1).toInt());
        else if (!target.isEmpty())
            widget = f.card->findChild<QWidget *>(target);
        QVERIFY(widget);
        // A press sent to a part that isn't on display would prove nothing about what a user can
        // reach.
        QVERIFY(widget->isVisible());
        // The empty margin of the card, or the middle of the part.
        const QPoint at = widget == f.card.get() ? QPoint(3, f.card->height() / 2) : widget->rect().center();
        // Buttons act when the mouse is released over them, so they need a full click. The card
        // and its labels and tiles react to the press itself.
        if (qobject_cast<QPushButton *>(widget))
            QTest::mouseClick(widget, Qt::MouseButton(button), {}, at);
        else
            QTest::mousePress(widget, Qt::MouseButton(button), {}, at);
        QCOMPARE(clicked.size(), card_clicks);
        if (card_clicks)
            QCOMPARE(clicked.at(0).at(0).toString(), QString::fromLatin1(MAC));
        QCOMPARE(requested.size(), requests);
        if (requests)
            QCOMPARE(value_of(requested.at(0).at(1).value<AlarmCategory>()), QStringLiteral("temperature"));
        QCOMPARE(todo.size(), todos);
    }

    // Open to-dos are counted on the button in amber on a calm card, in the
    // ink with an outline on an alarming one.
    void todo_button_styles()
    {
        Fixture f;
        f.online();
        auto *todo = f.find<CardButton>("todo_button");
        QSignalSpy clicked(f.card.get(), &DeviceCard::todo_clicked);
        const QColor amber("#B07F00");
        // Runs from pending to none and back to pending, so the button has to lose the amber as
        // well as gain it. At zero the number is left out of the text.
        const QList<std::tuple<int, QColor, QString>> steps = {
            {2, amber, QStringLiteral("待办 2")}, {0, GREY, QStringLiteral("待办")}, {1, amber, QStringLiteral("待办 1")}};
        for (const auto &[count, color, text] : steps) {
            f.card->set_pending_count(count);
            f.card->update_alarm_display();
            QCOMPARE(fg(todo), color);
            QCOMPARE(todo->text(), text);
            QCOMPARE(todo->property("pending").toBool(), count > 0);
        }
        // One to-do is still open from the last step, so this shows that the ink of the alarm card
        // takes precedence over the amber.
        f.record.trigger_alarm(AlarmType::HIGH_TEMP, alarm_message_of(AlarmType::HIGH_TEMP));
        QCOMPARE(fg(todo), INK);
        f.card->show();
        QTest::mouseClick(todo, Qt::LeftButton);
        QCOMPARE(clicked.size(), 1);
        QCOMPARE(clicked.at(0).at(0).toString(), QString::fromLatin1(MAC));
    }

    // bluetooth.svg is among the drawings in both rows, so the first row shows that blutooth.svg
    // is preferred when the folder holds both.
    void bluetooth_file_choice_data()
    {
        QTest::addColumn<bool>("misspelt_present");
        QTest::addColumn<QString>("file");
        QTest::newRow("folder has blutooth.svg") << true << "blutooth.svg";
        QTest::newRow("only bluetooth.svg") << false << "bluetooth.svg";
    }
    void bluetooth_file_choice()
    {
        QFETCH(bool, misspelt_present);
        QFETCH(QString, file);
        Fixture f;
        if (misspelt_present)
            ResourceRoot::write(f.resources.icon(QStringLiteral("light"), QStringLiteral("blutooth.svg")));
        f.online();
        // The extra drawing was written after the card had been built, so the card must be told to
        // look into the folder again.
        f.card->reload_theme_icons();
        QCOMPARE(f.find("bluetooth_icon")->property("icon_file").toString(), file);
    }

    // A missing or broken drawing leaves the previous image; a drawing without
    // currentColor keeps its own colours.
    void icon_failures_keep_previous_image()
    {
        Fixture f;
        QLabel *icon = f.find("metric_temp_icon");
        // The cache key identifies the pixmap's contents. An unchanged key proves that the old
        // image was kept, which comparing colours alone wouldn't.
        const qint64 before = icon->pixmap().cacheKey();
        QCOMPARE(centre_pixel(icon), GREY);
        QFile::remove(f.resources.icon(QStringLiteral("light"), QStringLiteral("temp.svg")));
        f.online(); // teal wanted now, but there is no file
        QCOMPARE(icon->pixmap().cacheKey(), before);
        QCOMPARE(centre_pixel(icon), GREY);

        // In the other theme's folder: a broken drawing and one in fixed colours.
        QLabel *rr = f.find("metric_rr_icon");
        // The breathing icon did turn teal in the same step, so the temperature icon stayed grey
        // for want of its file and not because the card failed to update.
        QCOMPARE(centre_pixel(rr), TEAL);
        const qint64 light_rr = rr->pixmap().cacheKey();
        QFile broken(f.resources.icon(QStringLiteral("dark"), QStringLiteral("rr.svg")));
        QVERIFY(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
        broken.write("this is no drawing");
        broken.close();
        ResourceRoot::write(f.resources.icon(QStringLiteral("dark"), QStringLiteral("pos.svg")),
                            "<rect width='16' height='16' fill='#123456'/>");
        f.settings.set("theme", "dark");
        // This call alone has to load the other theme's drawings. The broken one leaves the light
        // theme's pixmap in place, while the one in a fixed colour is loaded and shown without a
        // tint.
        f.card->update_theme_colors();
        QCOMPARE(rr->pixmap().cacheKey(), light_rr);
        QLabel *pos = f.find("metric_posture_icon");
        QVERIFY(pos->property("icon_key").toString().contains(QStringLiteral("/dark/")));
        QCOMPARE(centre_pixel(pos), QColor("#123456"));
    }

    void theme_switch_restyles()
    {
        Fixture f;
        f.online();
        f.data(Json{{"temp", 36.6}});
        QCOMPARE(fg(f.find("metric_temp_text")), NEUTRAL);
        f.settings.set("theme", "dark");
        // The card doesn't watch the setting by itself in this test; these two calls make it read
        // the new theme, the first for the drawings and the second for the colours.
        f.card->reload_theme_icons();
        f.card->update_theme_colors();
        QCOMPARE(fg(f.find("metric_temp_text")), QColor("#FFFFFF"));
        QCOMPARE(fg(f.find("room_label")), QColor("#FFFFFF"));
        QVERIFY(f.find("metric_temp_icon")->property("icon_key").toString().contains(QStringLiteral("/dark/")));
        QCOMPARE(centre_pixel(f.find("metric_temp_icon")), TEAL);
    }

    // Two starting themes with three states each make six rows, so the switch is tested in both
    // directions.
    void theme_switch_matches_a_card_built_in_the_theme_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("state");
        for (const char *from : {"light", "dark"})
            for (const char *state : {"quiet", "fever", "offline"})
                QTest::addRow("%s, %s", from, state) << QString::fromLatin1(from) << QString::fromLatin1(state);
    }

    // The window's repolish passes the cards by and a card recolours itself:
    // after a switch it must look exactly like a card made in that theme,
    // with nothing of the old theme left in any label, tile or frame.
    void theme_switch_matches_a_card_built_in_the_theme()
    {
        QFETCH(QString, from);
        QFETCH(QString, state);
        const QString to = from == QLatin1String("dark") ? QStringLiteral("light") : QStringLiteral("dark");
        // Doesn't use Fixture, because two cards have to share one window, one settings store and
        // one clock. Any difference between their pictures then comes from the card.
        FakeClock clock;
        ResourceRoot resources;
        TempEnv env;
        Settings settings(env.config_dir());
        settings.set("theme", from.toStdString());
        ThemeManager themes;
        QWidget window;
        window.resize(700, 240);
        themes.apply_theme_to_window(from, &window);
        const Json info{{"room_number", "8101"}, {"baby_name", "王小明"}, {"is_special_care", true}};
        // Builds a card in the shared window, which owns it as its parent, and feeds it the same
        // messages each time. Both cards must take this same path, since any difference in input
        // would show up as a difference in pixels.
        const auto make = [&](DeviceData &record, int x) {
            auto *card = new DeviceCard(record, &window, &settings);
            card->move(x, 10);
            // At 320 px wide, the cards placed at 10 and 360 end at 330 and 680, so they don't
            // overlap and both fit in the 700 px window.
            card->setFixedSize(320, 200);
            card->apply_scaled_typography(200);
            card->show();
            if (state != QLatin1String("offline"))
                record.process_status_message(
                    Json{{"event", "device_status"}, {"connected", true}, {"battery", 55}, {"rssi", -60}});
            for (int i = 0; i < (state == QLatin1String("fever") ? 3 : 1); ++i)
                record.process_data_message(Json{{"temp", state == QLatin1String("fever") ? 39.1 : 36.6},
                                                 {"rr", 40},
                                                 {"pos", "POS_FLAT"},
                                                 {"wave", 0.8}});
            return card;
        };
        DeviceData switched_record(QString::fromLatin1(MAC), info, &settings);
        DeviceCard *switched = make(switched_record, 10);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        settings.set("theme", to.toStdString());
        themes.apply_theme_to_window(to, &window);
        // This is the only call the switched card itself gets after the window's theme has
        // changed; the comparison below depends on it recolouring everything.
        switched->reload_theme_icons();
        DeviceData fresh_record(QString::fromLatin1(MAC), info, &settings);
        DeviceCard *fresh = make(fresh_record, 360);
        QCoreApplication::processEvents();
        QCOMPARE(switched->is_alarm_active, state == QLatin1String("fever"));
        QCOMPARE(fresh->is_alarm_active, switched->is_alarm_active);
        // The same blink phase for both.
        fresh->blink_state = switched->blink_state;
        // The two cards may have been caught in different flash phases, which would make the
        // pictures differ for no fault of the theme. The toggle makes the fresh card restyle, and
        // its state and object name are then set to those of the switched one.
        fresh->toggle_alarm_blink();
        fresh->blink_state = switched->blink_state;
        fresh->setObjectName(switched->objectName());
        QCoreApplication::processEvents();
        const QImage a = switched->grab().toImage();
        const QImage b = fresh->grab().toImage();
        QCOMPARE(a.size(), b.size());
        QVERIFY2(a == b, qPrintable(QStringLiteral("the switched card differs from one made in %1").arg(to)));
        // And it is not the old theme's card: the surfaces differ.
        settings.set("theme", from.toStdString());
        themes.apply_theme_to_window(from, &window);
        switched->reload_theme_icons();
        QCoreApplication::processEvents();
        // A calm card differs between the themes; an alarm surface is the
        // same in both by design.
        if (state != QLatin1String("fever"))
            QVERIFY(switched->grab().toImage() != b);
    }

    // A card label paints its own colour: no style sheet or repolish from an
    // ancestor puts another colour on a reading.
    void card_label_keeps_its_colour_through_a_repolish()
    {
        QWidget window;
        window.setStyleSheet(QStringLiteral("QLabel { color: #0000FF; background: #FFFFFF; }"));
        // Full-block characters fill most of the label with solid text colour, so pixels of that
        // colour are found without depending on the shape of a glyph.
        auto *label = new CardLabel(QStringLiteral("████"), &window);
        label->setGeometry(0, 0, 120, 40);
        label->set_text_color(QStringLiteral("rgba(255, 59, 62, 1.0)"));
        window.resize(120, 40);
        // Replacing the ancestor's sheet after the colour was set forces a repolish, the moment at
        // which a palette colour would be overwritten.
        window.setStyleSheet(QStringLiteral("QLabel { color: #00FF00; background: #FFFFFF; }"));
        const QImage image = label->grab().toImage();
        bool red = false;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                QVERIFY2(c.green() >= c.red() - 5 || c.red() > 200, "a pixel in the sheet's colour");
                // The label's colour is 255, 59, 62, so a pixel that is high in red and low in
                // green and blue can come only from its own text; neither of the sheet's text
                // colours nor its white background passes.
                red = red || (c.red() > 200 && c.green() < 120 && c.blue() < 120);
            }
        QVERIFY(red);
        QCOMPARE(label->text_color(), QColor(255, 59, 62));
    }

    // An alpha of 0.65 is cut down, 165.75 to 165, while 65% is rounded up to 166, so the two
    // spellings differ by one. 31 is taken on the scale of 0 to 255. A text with too few parts
    // gives an invalid colour.
    void parse_color_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("expected");
        // What Qt's style sheets make of the same texts.
        QTest::newRow("hex") << "#585858" << QColor(0x58, 0x58, 0x58);
        QTest::newRow("fraction") << "rgba(255,255,255,0.65)" << QColor(255, 255, 255, 165);
        QTest::newRow("small fraction") << "rgba(0, 0, 0, 0.04)" << QColor(0, 0, 0, 10);
        QTest::newRow("0-255") << "rgba(16, 200, 191, 31)" << QColor(16, 200, 191, 31);
        QTest::newRow("percent") << "rgba(255,255,255,65%)" << QColor(255, 255, 255, 166);
        QTest::newRow("rgb") << "rgb(1, 2, 3)" << QColor(1, 2, 3);
        QTest::newRow("name") << "white" << QColor(Qt::white);
        QTest::newRow("junk") << "rgba(1,2)" << QColor();
    }
    void parse_color()
    {
        QFETCH(QString, text);
        QFETCH(QColor, expected);
        QCOMPARE(CardLabel::parse_color(text), expected);
        // The same as a style sheet reads it.
        if (expected.isValid()) {
            // A plain label is given the same text in a style sheet, and its palette shows what Qt
            // made of it. Invalid texts are left out, because the label would then just report its
            // default colour.
            QLabel probe;
            probe.setStyleSheet(QStringLiteral("color: %1;").arg(text));
            probe.ensurePolished();
            QCOMPARE(probe.palette().color(QPalette::WindowText), expected);
        }
    }

    // The application's button rule (a minimum height and padding) comes
    // with every sheet the station sets: the card's buttons keep the heights
    // of the card's sizes through each one, first polish or a replaced sheet.
    void buttons_keep_their_heights_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("then");
        QTest::newRow("light, then dark") << QStringLiteral("light") << QStringLiteral("dark");
        QTest::newRow("dark, then light") << QStringLiteral("dark") << QStringLiteral("light");
    }
    void buttons_keep_their_heights()
    {
        QFETCH(QString, first);
        QFETCH(QString, then);
        ThemeManager themes;
        const auto sheet = [&](const QString &theme) {
            return theme == QLatin1String("dark") ? themes._generate_dark_stylesheet() : themes._generate_light_stylesheet();
        };
        // Set before the card is built, so the first polish already meets the button rule. The
        // loop below then sets the same sheet again and after it the other theme's, covering a
        // replaced sheet.
        qApp->setStyleSheet(sheet(first));
        Fixture f;
        f.online();
        const QSize size = DeviceCardFloor::size() * 1.2;
        f.card->setFixedSize(size);
        f.card->apply_scaled_typography(size.height());
        f.card->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.card.get()));
        const DeviceCardSizes &sizes = f.card->sizes();
        auto *detail = f.find<CardButton>("detail_button");
        auto *todo = f.find<CardButton>("todo_button");
        for (const QString &theme : {first, then}) {
            qApp->setStyleSheet(sheet(theme));
            // Lets the layout and polish events that the new sheet has posted run, so the heights
            // read next are the final ones.
            QCoreApplication::processEvents();
            QVERIFY2(detail->height() == sizes.detail_height,
                     qPrintable(QStringLiteral("%1: detail %2 px").arg(theme).arg(detail->height())));
            QVERIFY2(todo->height() == sizes.footer_height,
                     qPrintable(QStringLiteral("%1: to-do %2 px").arg(theme).arg(todo->height())));
        }
    }

    void special_care_badge_data()
    {
        QTest::addColumn<bool>("special");
        QTest::newRow("special care") << true;
        QTest::newRow("ordinary") << false;
    }
    void special_care_badge()
    {
        QFETCH(bool, special);
        Fixture f(Json{{"room_number", "101"}, {"is_special_care", special}});
        auto *room = f.find<CardLabel>("room_label");
        // The tint is TEAL with an alpha of 31 out of 255, about 12 percent. An ordinary room has
        // a fully transparent badge, so nothing is drawn behind its number.
        QCOMPARE(room->badge_color(), special ? QColor(16, 200, 191, 31) : QColor(Qt::transparent));
        // Painted: the padding beside the number takes the tint on the calm surface.
        f.online();
        f.card->resize(DeviceCardFloor::size());
        f.card->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.card.get()));
        const QImage shot = f.card->grab().toImage();
        // The grabbed image is in device pixels while widget positions are not, so the point has
        // to be multiplied by this ratio before the pixel is read.
        const qreal ratio = shot.devicePixelRatio();
        // Three pixels to the left of the number and half-way down the label: inside the badge's
        // padding but clear of the digits, whose own colour would spoil the reading.
        const QPoint beside = room->mapTo(f.card.get(), QPoint(room->text_rect().left() - 3, room->height() / 2));
        const QColor seen = shot.pixelColor(QPoint(static_cast<int>(beside.x() * ratio), static_cast<int>(beside.y() * ratio)));
        // Compared with the bare surface colour and not with an exact blend: the pixel must differ
        // from it for special care and equal it otherwise.
        QCOMPARE(seen != DeviceCard::quiet_surface(QStringLiteral("light")), special);
    }
};

// Creates the QApplication that widgets need and runs the slots of the class. The class is
// declared in a source file, so the moc output has to be included below it.
QTEST_MAIN(TestDeviceCard)
#include "tst_device_card.moc"
