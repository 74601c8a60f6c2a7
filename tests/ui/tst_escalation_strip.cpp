// A high alarm nobody answers for the first delay covers the alarm band with
// a red strip naming room, baby and alarm: across the band's whole width,
// over its content, moving no card; a press opens that alarm's handling, and
// the handling takes the strip away at once.
#include "core/alarm_escalation.h"
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/settings.h"
#include "models/device_data.h"
#include "support/device_records.h"
#include "support/fake_clock.h"
#include "support/temp_env.h"
#include "ui/card/device_card.h"
#include "ui/main_window/alarm_handling_panel.h"
#include "ui/main_window/alarm_pane.h"
#include "ui/main_window/device_grid.h"
#include "ui/main_window/escalation_strip.h"
#include "ui/main_window/main_window.h"
#include "utils/json.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

struct Ward
{
    TempEnv env;
    Settings settings{env.config_dir()};
    std::unique_ptr<MainWindow> window;

    Ward(QSize size, int babies)
    {
        settings.set("theme", "light");
        settings.set("device_detail_password_show_tip", false);
        window = std::make_unique<MainWindow>(settings);
        window->showNormal();
        window->resize(size);
        for (int i = 0; i < babies; ++i) {
            const QString mac = mac_of(i);
            window->add_device_to_ui(device_info(mac, std::to_string(8101 + i)));
            window->on_device_status_received(
                mac, Json{{"event", "device_status"}, {"connected", true}, {"battery", 90}, {"rssi", -50}});
            window->on_device_data_received(mac, Json{{"temp", 36.6}, {"rr", 32}, {"wave", 0.5}, {"pos", "POS_FLAT"}});
        }
        window->update_device_grid_layout();
    }
    ~Ward()
    {
        if (window && window->data_manager())
            window->data_manager()->stop();
    }

    DeviceGrid *grid() const { return window->device_grid(); }
    DeviceHub *hub() const { return window->device_hub(); }
    EscalationStrip *strip() const { return window->findChild<EscalationStrip *>(QStringLiteral("escalation_strip")); }
    QWidget *band() const { return window->findChild<QWidget *>(QStringLiteral("alarm_band")); }
    QHash<QString, QRect> card_rects() const
    {
        QHash<QString, QRect> rects;
        for (const QString &key : grid()->keys()) {
            DeviceCard *card = grid()->card(key);
            rects.insert(key, QRect(card->mapTo(window.get(), QPoint(0, 0)), card->size()));
        }
        return rects;
    }
    QRect in_window(const QWidget *widget) const { return QRect(widget->mapTo(window.get(), QPoint(0, 0)), widget->size()); }
    // Time passes on the ward's timer, fired on each deadline on the way.
    void pass(FakeClock &clock, double seconds) const
    {
        const double target = clock.steady() + seconds;
        for (int fired = 0; hub()->next_deadline() && *hub()->next_deadline() <= target && fired < 1000; ++fired) {
            clock.advance(std::max(0.0, *hub()->next_deadline() - clock.steady()));
            hub()->run_deadlines();
        }
        clock.advance(target - clock.steady());
    }
};

} // namespace

class TestEscalationStrip final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { jsonutil::register_metatype(); }
    void covers_the_band_and_moves_no_card_data();
    void covers_the_band_and_moves_no_card();
    void names_the_station_that_announced();
};

void TestEscalationStrip::covers_the_band_and_moves_no_card_data()
{
    QTest::addColumn<QSize>("size");
    for (const QSize size : {QSize(1920, 1080), QSize(1280, 800)})
        QTest::addRow("%dx%d", size.width(), size.height()) << size;
}

void TestEscalationStrip::covers_the_band_and_moves_no_card()
{
    QFETCH(QSize, size);
    FakeClock clock;
    Ward ward(size, 54);
    QTRY_COMPARE(ward.window->size(), size);
    EscalationStrip *strip = ward.strip();
    QVERIFY(strip);
    QVERIFY(!strip->isVisible());
    QTest::qWait(50);
    QCoreApplication::processEvents();
    const QHash<QString, QRect> before = ward.card_rects();
    const QRect band_before = ward.in_window(ward.band());
    const auto unmoved = [&](const char *what) {
        QCoreApplication::processEvents();
        QCOMPARE(ward.in_window(ward.band()), band_before);
        const QHash<QString, QRect> now = ward.card_rects();
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            QVERIFY2(now.value(it.key()) == it.value(),
                     qPrintable(QStringLiteral("%1 moved by %2").arg(it.key(), QString::fromLatin1(what))));
    };

    // A baby stops breathing; nobody answers.
    const QString baby = mac_of(3);
    ward.window->on_device_data_received(baby, Json{{"wave", 0.0}});
    ward.pass(clock, 20);
    QVERIFY(ward.hub()->record(baby)->alarm_condition(AlarmType::BREATHING_WEAK).active);
    QVERIFY(!strip->isVisible());
    ward.pass(clock, AlarmEscalation::DEFAULT_DELAY_S);
    QVERIFY(strip->isVisible());
    QCOMPARE(ward.in_window(strip), band_before); // the whole band, nothing more
    QVERIFY(strip->text_line().contains(QStringLiteral("8104")));
    QVERIFY(strip->text_line().contains(QStringLiteral("宝宝")));
    QVERIFY(strip->text_line().contains(alarm_message_of(AlarmType::BREATHING_WEAK)));
    // Readable from across the room, and the whole line fits a station's band.
    QVERIFY(QFontInfo(EscalationStrip::strip_font()).pixelSize() >= 22);
    QVERIFY(QFontMetrics(EscalationStrip::strip_font()).horizontalAdvance(strip->text_line()) < strip->width() - 32);
    // On top of what the band holds: a press lands on the strip.
    QCOMPARE(ward.window->childAt(ward.window->mapFromGlobal(strip->mapToGlobal(strip->rect().center()))), strip);
    unmoved("the escalation strip");

    // A second unanswered baby: the oldest stays named, the other counted.
    const QString second = mac_of(9);
    ward.window->on_device_data_received(second, Json{{"wave", 0.0}});
    ward.pass(clock, 20 + AlarmEscalation::DEFAULT_DELAY_S);
    QCOMPARE(strip->entries().size(), 2);
    QCOMPARE(strip->entries().first().key, baby);
    QVERIFY(strip->text_line().contains(QStringLiteral("另有 1 个")));

    // The press opens the oldest one's handling; the nurse ignores it.
    QSignalSpy requested(strip, &EscalationStrip::alarm_action_requested);
    QTest::mouseClick(strip, Qt::LeftButton);
    QCOMPARE(requested.size(), 1);
    QCOMPARE(requested.first().at(0).toString(), baby);
    QCOMPARE(value_of(requested.first().at(1).value<AlarmCategory>()), QStringLiteral("breathing_pause"));
    AlarmHandlingPanel *panel = ward.window->alarm_pane()->panel();
    QVERIFY(panel->is_open());
    QCOMPARE(panel->key(), baby);
    panel->findChild<QPushButton *>(QStringLiteral("ignore_button"))->click();
    QCOMPARE(strip->entries().size(), 1);
    QCOMPARE(strip->entries().first().key, second);
    QVERIFY(strip->isVisible());

    ward.hub()->handle_alarm(second, AlarmCategory::BREATHING_PAUSE, DeviceHub::AlarmChoice::TODO,
                             ward.hub()->record(second)->alarm_condition(AlarmType::BREATHING_WEAK).event_id);
    QVERIFY(!strip->isVisible());
    unmoved("the strip going");
}

// Another station's announcement of a baby this station does not escalate:
// named with that station, whose name is only text; this station's own
// unanswered alarm comes first.
void TestEscalationStrip::names_the_station_that_announced()
{
    FakeClock clock;
    Ward ward(QSize(1920, 1080), 12);
    EscalationStrip *strip = ward.strip();
    QVERIFY(strip && !strip->isVisible());
    AlarmEscalation::Report r;
    r.device = mac_of(5);
    r.type = AlarmType::BREATHING_WEAK;
    r.event_id = QStringLiteral("5f0c8a3e-1b2d-4c5e-8f9a-0b1c2d3e4f50");
    r.room = QStringLiteral("<i>9999</i>");
    r.baby = QStringLiteral("别名");
    r.station = QStringLiteral("<b>护士站二</b>");
    r.station_id = QStringLiteral("3f9a0c1b2d4e");
    r.since = clock.now() - 60;
    r.time = clock.now();
    r.step = 2;
    QCOMPARE(ward.hub()->escalation().take_report(r, true), AlarmEscalation::Taken::SHOWN);
    QVERIFY(strip->isVisible());
    const QString line = strip->text_line();
    QVERIFY2(line.contains(QStringLiteral("房间 8106")), qPrintable(line)); // this station's names, not the sender's
    QVERIFY2(!line.contains(QStringLiteral("9999")), qPrintable(line));
    QVERIFY2(line.contains(QStringLiteral("<b>护士站二</b> 通报")), qPrintable(line));
    QCOMPARE(strip->accessibleName(), line);

    // This station's own unanswered baby goes first; the announced one is counted.
    const QString own = mac_of(2);
    ward.window->on_device_data_received(own, Json{{"wave", 0.0}});
    ward.pass(clock, 20 + AlarmEscalation::DEFAULT_DELAY_S);
    QCOMPARE(strip->entries().size(), 2);
    QCOMPARE(strip->entries().first().key, own);
    QVERIFY(strip->entries().first().reported_by.isEmpty());
    QVERIFY(strip->text_line().contains(QStringLiteral("无人处理，请立即查看")));
    QVERIFY(strip->text_line().contains(QStringLiteral("另有 1 个")));
    QSignalSpy requested(strip, &EscalationStrip::alarm_action_requested);
    QTest::mouseClick(strip, Qt::LeftButton);
    QCOMPARE(requested.size(), 1);
    QCOMPARE(requested.first().at(0).toString(), own);

    // Handled anywhere: the announcement goes, the strip with it once the own one is handled.
    ward.hub()->escalation().end_reports(r.event_id);
    QCOMPARE(strip->entries().size(), 1);
    ward.hub()->handle_alarm(own, AlarmCategory::BREATHING_PAUSE, DeviceHub::AlarmChoice::IGNORE,
                             ward.hub()->record(own)->alarm_condition(AlarmType::BREATHING_WEAK).event_id);
    QVERIFY(!strip->isVisible());
}

QTEST_MAIN(TestEscalationStrip)
#include "tst_escalation_strip.moc"
