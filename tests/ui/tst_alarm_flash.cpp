// How fast the cards of a ward flash, read from what they paint: a window
// with a high, a medium and a low alarm and a calm card, the real card
// ticker running, each card's surface sampled from frames every ~50 ms for
// 3 s. High flashes at 1.4-2.8 Hz, medium at 0.4-0.8 Hz, low stays; in both
// themes; and a blocked ward does not flash at all.
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/settings.h"
#include "models/device_data.h"
#include "support/device_records.h"
#include "support/temp_env.h"
#include "ui/card/device_card.h"
#include "ui/main_window/device_grid.h"
#include "ui/main_window/main_window.h"
#include "utils/json.h"

#include <QElapsedTimer>
#include <QtTest>

#include <map>
#include <memory>

namespace {

struct Ward
{
    TempEnv env;
    Settings settings{env.config_dir()};
    std::unique_ptr<MainWindow> window;

    explicit Ward(const QString &theme)
    {
        settings.set("theme", jsonutil::ss(theme));
        settings.set("device_detail_password_show_tip", false);
        window = std::make_unique<MainWindow>(settings);
    }
    ~Ward()
    {
        if (window && window->data_manager())
            window->data_manager()->stop();
    }
    DeviceHub &hub() const { return *window->device_hub(); }
    DeviceCard *card(const QString &mac) const { return window->device_grid()->card(mac); }
};

// The card's own surface: left of its content, inside its frame, halfway down.
QRgb surface(DeviceCard *card)
{
    const QPoint at(3, card->height() / 2);
    const QImage frame = card->grab(QRect(at, QSize(1, 1))).toImage();
    return frame.pixel(0, 0);
}

struct Trace
{
    QList<qint64> change_ms; // when a frame first showed another surface
    QSet<QRgb> colours;
    QRgb first = 0;

    // Phase changes per second over two: the flash rate, from the first
    // change to the last (where the 3 s window falls does not matter).
    double hertz() const
    {
        if (change_ms.size() < 2)
            return 0.0;
        const double span_s = (change_ms.last() - change_ms.first()) / 1000.0;
        return (change_ms.size() - 1) / (2.0 * span_s);
    }
};

std::map<QString, Trace> sample(const Ward &ward, const QStringList &macs, int duration_ms)
{
    std::map<QString, Trace> traces;
    std::map<QString, QRgb> last;
    QElapsedTimer clock;
    clock.start();
    bool first = true;
    while (clock.elapsed() < duration_ms) {
        const qint64 now = clock.elapsed();
        for (const QString &mac : macs) {
            const QRgb colour = surface(ward.card(mac));
            Trace &trace = traces[mac];
            trace.colours.insert(colour);
            if (first)
                trace.first = colour;
            else if (colour != last[mac])
                trace.change_ms.append(now);
            last[mac] = colour;
        }
        first = false;
        QTest::qWait(50);
    }
    return traces;
}

} // namespace

class TestAlarmFlash final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { jsonutil::register_metatype(); }

    void flash_rates_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<bool>("blocked");
        QTest::newRow("light") << "light" << false;
        QTest::newRow("dark") << "dark" << false;
        QTest::newRow("light, blocked") << "light" << true;
        QTest::newRow("dark, blocked") << "dark" << true;
    }

    void flash_rates()
    {
        QFETCH(QString, theme);
        QFETCH(bool, blocked);
        Ward ward(theme);
        const QString high = mac_of(1), medium = mac_of(2), low = mac_of(3), calm = mac_of(4);
        const QStringList macs{high, medium, low, calm};
        for (int i = 0; i < macs.size(); ++i)
            ward.window->add_device_to_ui(device_info(macs.at(i), jsonutil::ss(QString::number(101 + i))));
        ward.window->update_device_grid_layout();
        QVERIFY(QTest::qWaitForWindowExposed(ward.window.get()));
        if (blocked)
            ward.hub().set_alarm_block(15);

        for (const QString &mac : macs)
            ward.window->on_device_data_received(mac, Json{{"temp", 36.6}, {"wave", 0.6}});
        // A breathing pause of a 5 s threshold: raised by the ward's timer.
        ward.hub().record(high)->update_alarm_settings(Json{{"breathing_pause_seconds", 5}});
        ward.window->on_device_data_received(high, Json{{"wave", 0.0}});
        for (int i = 0; i < 3; ++i)
            ward.window->on_device_data_received(medium, Json{{"temp", 39.2}});
        ward.window->on_device_status_received(low, Json{{"event", "battery"}, {"value", 15}});
        QVERIFY(QTest::qWaitFor(
            [&] { return ward.hub().record(high)->current_alarms.contains(AlarmType::BREATHING_WEAK); }, 15000));
        QCOMPARE(ward.card(high)->alarm_priority(), std::optional<AlarmPriority>(AlarmPriority::HIGH));
        QCOMPARE(ward.card(medium)->alarm_priority(), std::optional<AlarmPriority>(AlarmPriority::MEDIUM));
        QCOMPARE(ward.card(low)->alarm_priority(), std::optional<AlarmPriority>(AlarmPriority::LOW));
        QVERIFY(!ward.card(calm)->is_alarm_active);

        const std::map<QString, Trace> traces = sample(ward, macs, 3000);
        const Trace &h = traces.at(high);
        const Trace &m = traces.at(medium);
        const Trace &l = traces.at(low);
        const Trace &c = traces.at(calm);
        qInfo("%s: high %.2f Hz (%lld changes), medium %.2f Hz (%lld changes), low %lld changes",
              qPrintable(QTest::currentDataTag()), h.hertz(), static_cast<long long>(h.change_ms.size()), m.hertz(),
              static_cast<long long>(m.change_ms.size()), static_cast<long long>(l.change_ms.size()));

        // The theme is the one asked for: a light card on a light ward.
        const bool light_surface = QColor(c.first).lightness() > 128;
        QCOMPARE(light_surface, theme == QLatin1String("light"));
        QCOMPARE(c.change_ms.size(), 0);
        // Low and every alarm of a block: steady, and never the calm surface.
        QCOMPARE(l.change_ms.size(), 0);
        QVERIFY(l.first != c.first);
        if (blocked) {
            for (const Trace *t : {&h, &m}) {
                QCOMPARE(t->change_ms.size(), 0);
                QVERIFY(t->first != c.first);
            }
            QVERIFY(h.first != m.first); // each still in its priority's colour
            return;
        }
        for (const Trace *t : {&h, &m})
            QCOMPARE(t->colours.size(), 2); // two looks, back and forth
        QVERIFY2(h.change_ms.size() >= 8, qPrintable(QString::number(h.change_ms.size())));
        QVERIFY2(h.hertz() >= 1.4 && h.hertz() <= 2.8, qPrintable(QString::number(h.hertz())));
        QVERIFY2(m.change_ms.size() >= 3, qPrintable(QString::number(m.change_ms.size())));
        QVERIFY2(m.hertz() >= 0.4 && m.hertz() <= 0.8, qPrintable(QString::number(m.hertz())));
    }
};

QTEST_MAIN(TestAlarmFlash)
#include "tst_alarm_flash.moc"
