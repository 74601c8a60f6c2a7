// What a nurse sees of a card, read from its pixels: the surface in the
// priority colour of its alarm (both flash phases), the text on it in an ink
// of strong contrast, the alarming value inverted, the handled frame on a
// calm card, offline and quiet apart from all of them; in both themes. And
// how fast each priority flashes, from frames grabbed against the clock with
// the real CardTicker running.
#include "core/settings.h"
#include "models/alarm_priority.h"
#include "models/device_data.h"
#include "models/device_enums.h"
#include "support/temp_env.h"
#include "ui/card/card_label.h"
#include "ui/card/card_ticker.h"
#include "ui/card/device_card.h"
#include "utils/json.h"

#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace {

// WCAG contrast ratio of two opaque colours.
double luminance(const QColor &c)
{
    const auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

int distance(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

struct Card
{
    TempEnv env;
    Settings settings{env.config_dir()};
    DeviceData record;
    std::unique_ptr<DeviceCard> card;

    explicit Card(const QString &theme, int n = 1)
        : record(QStringLiteral("a4:c1:38:00:09:%1").arg(n, 2, 10, QLatin1Char('0')),
                 Json{{"room_number", "8101"}, {"baby_name", "王小明"}}, &settings)
    {
        settings.set("theme", jsonutil::ss(theme));
        card = std::make_unique<DeviceCard>(record, nullptr, &settings);
        card->setFixedSize(DeviceCardFloor::size());
        card->apply_scaled_typography(DeviceCardFloor::size().height());
        card->move(20 + 300 * (n % 4), 20);
        card->show();
        record.process_status_message(
            Json{{"event", "device_status"}, {"connected", true}, {"battery", 80}, {"rssi", -50}});
        record.process_data_message(Json{{"temp", 36.6}, {"rr", 32}, {"wave", 0.6}, {"pos", "POS_FLAT"}});
    }
    void fever()
    {
        for (int i = 0; i < 3; ++i)
            record.process_data_message(Json{{"temp", 39.2}});
    }
    QImage frame() const { return card->grab().toImage(); }
    // The card's own surface: in its left margin, halfway down, inside any frame.
    QColor surface(const QImage &image) const
    {
        return image.pixelColor(6, image.height() / 2);
    }
    // The outermost pixels: the handled alarm's frame.
    QColor edge(const QImage &image) const { return image.pixelColor(2, image.height() / 2); }
    QColor tile(const QImage &image, const char *value_name) const
    {
        auto *label = card->findChild<QLabel *>(QString::fromLatin1(value_name));
        QWidget *frame = label->parentWidget();
        while (frame && frame->objectName() != QLatin1String("metric_card"))
            frame = frame->parentWidget();
        const QPoint at = frame->mapTo(card.get(), QPoint(3, frame->height() / 2));
        return image.pixelColor(at);
    }
    QColor ink(const char *name) const
    {
        return card->findChild<CardLabel *>(QString::fromLatin1(name))->text_color();
    }
    QString line() const { return card->findChild<QLabel *>(QStringLiteral("notification_label"))->text(); }
};

// Frames of a set of cards grabbed against the clock: when each one's
// surface changed.
struct Trace
{
    std::vector<qint64> changes_ms;
    QList<QColor> colours;

    // Half a period: the median interval between changes, so that one late
    // frame on a busy machine does not move it.
    double hertz() const
    {
        if (changes_ms.size() < 2)
            return 0.0;
        std::vector<qint64> gaps;
        for (std::size_t i = 1; i < changes_ms.size(); ++i)
            gaps.push_back(changes_ms[i] - changes_ms[i - 1]);
        std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
        const double half_ms = static_cast<double>(gaps[gaps.size() / 2]);
        return 1000.0 / (2.0 * half_ms);
    }
};

std::vector<Trace> sample(const std::vector<Card *> &cards, int duration_ms)
{
    std::vector<Trace> traces(cards.size());
    std::vector<QColor> last(cards.size());
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < duration_ms) {
        QTest::qWait(15);
        const qint64 at = clock.elapsed();
        for (std::size_t i = 0; i < cards.size(); ++i) {
            const QImage image = cards[i]->card->grab(QRect(6, cards[i]->card->height() / 2, 1, 1)).toImage();
            const QColor colour = image.pixelColor(0, 0);
            Trace &trace = traces[i];
            if (!trace.colours.contains(colour))
                trace.colours.append(colour);
            if (last[i].isValid() && colour != last[i])
                trace.changes_ms.push_back(at);
            last[i] = colour;
        }
    }
    return traces;
}

} // namespace

class TestCardPriorityPixels final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { jsonutil::register_metatype(); }

    // Each look a nurse must tell apart, in the strong and the weak phase.
    void looks_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("state");
        for (const char *theme : {"light", "dark"})
            for (const char *state : {"quiet", "breathing pause", "fever", "sensor off", "low battery", "fever handled",
                                      "fever ended", "offline", "blocked"})
                QTest::addRow("%s, %s", theme, state) << QString::fromLatin1(theme) << QString::fromLatin1(state);
    }
    void looks()
    {
        QFETCH(QString, theme);
        QFETCH(QString, state);
        CardTicker::shared().stop_all(); // the phases are set by hand here
        Card c(theme);
        DeviceCard &card = *c.card;
        const QColor calm = DeviceCard::quiet_surface(theme);
        std::optional<AlarmPriority> priority;
        bool flashes = false;
        if (state == QLatin1String("breathing pause")) {
            c.record.trigger_alarm(AlarmType::BREATHING_WEAK, alarm_message_of(AlarmType::BREATHING_WEAK));
            priority = AlarmPriority::HIGH;
            flashes = true;
        } else if (state == QLatin1String("fever")) {
            c.fever();
            priority = AlarmPriority::MEDIUM;
            flashes = true;
        } else if (state == QLatin1String("sensor off")) {
            c.record.trigger_alarm(AlarmType::SENSOR_UNWORN, alarm_message_of(AlarmType::SENSOR_UNWORN));
            priority = AlarmPriority::MEDIUM;
            flashes = true;
        } else if (state == QLatin1String("low battery")) {
            c.record.process_status_message(Json{{"event", "battery"}, {"value", 15}});
            priority = AlarmPriority::LOW;
        } else if (state == QLatin1String("fever ended")) {
            c.fever();
            c.record.process_data_message(Json{{"temp", 36.6}});
            priority = AlarmPriority::MEDIUM;
            flashes = true;
        } else if (state == QLatin1String("blocked")) {
            c.record.set_alarm_blocked(true);
            c.record.trigger_alarm(AlarmType::BREATHING_WEAK, alarm_message_of(AlarmType::BREATHING_WEAK));
            priority = AlarmPriority::HIGH;
        } else if (state == QLatin1String("fever handled")) {
            c.fever();
            c.record.silence_alarm_by_type(AlarmCategory::TEMPERATURE);
        } else if (state == QLatin1String("offline")) {
            c.record.process_status_message(Json{{"event", "device_status"}, {"connected", false}});
        }
        card.update_alarm_display();
        QCoreApplication::processEvents();

        if (priority) {
            QCOMPARE(card.mode(), DeviceCard::Mode::ALARM);
            QCOMPARE(card.is_blinking(), flashes);
            const QColor full = DeviceCard::priority_color(*priority);
            const QColor shade = DeviceCard::priority_shade(*priority);
            const QColor ink = DeviceCard::priority_ink(*priority);
            card.on_blink(*priority, true);
            const QImage strong = c.frame();
            QCOMPARE(c.surface(strong), full);
            // Both phases: the reason and the room in the ink, well readable.
            for (const char *name : {"notification_label", "room_label", "metric_rr_text"})
                QCOMPARE(c.ink(name), ink);
            QVERIFY2(contrast(ink, full) >= 3.0, qPrintable(QString::number(contrast(ink, full))));
            if (flashes)
                QVERIFY(contrast(ink, shade) >= 3.0);
            card.on_blink(*priority, false);
            const QImage weak = c.frame();
            if (flashes) {
                QCOMPARE(c.surface(weak), shade);
                // Clearly another look, and never the calm card.
                QVERIFY(distance(full, shade) >= 120);
                QVERIFY(distance(shade, calm) >= 120);
            } else {
                QCOMPARE(c.surface(weak), full);
            }
            if (state.startsWith(QLatin1String("fever")) && state != QLatin1String("fever ended")) {
                // The value in alarm stands out: its tile in the ink.
                QCOMPARE(c.tile(strong, "metric_temp_text"), ink);
                QCOMPARE(c.ink("metric_temp_text"), full);
                QVERIFY(c.tile(strong, "metric_rr_text") != ink);
            }
            if (state == QLatin1String("fever ended"))
                QVERIFY2(c.line().startsWith(QStringLiteral("高温 已恢复 ")), qPrintable(c.line()));
            return;
        }
        card.on_blink(AlarmPriority::HIGH, true);
        card.on_blink(AlarmPriority::MEDIUM, false);
        const QImage image = c.frame();
        QVERIFY(!card.is_blinking());
        if (state == QLatin1String("quiet")) {
            QCOMPARE(card.mode(), DeviceCard::Mode::QUIET);
            QCOMPARE(c.surface(image), calm);
            QCOMPARE(c.line(), QStringLiteral("无警报"));
        } else if (state == QLatin1String("fever handled")) {
            // A calm surface in a thick frame of the colour, the pause counting down.
            QCOMPARE(card.mode(), DeviceCard::Mode::PAUSED);
            QCOMPARE(c.surface(image), calm);
            QCOMPARE(c.edge(image), DeviceCard::priority_color(AlarmPriority::MEDIUM));
            QVERIFY2(c.line().startsWith(QStringLiteral("高温 已静音 ")), qPrintable(c.line()));
            const QColor line_ink = c.ink("notification_label");
            QVERIFY2(contrast(line_ink, calm) >= 3.0, qPrintable(QString::number(contrast(line_ink, calm))));
        } else if (state == QLatin1String("offline")) {
            // Grey and hatched: apart from the calm card and from every alarm.
            QCOMPARE(card.mode(), DeviceCard::Mode::OFFLINE);
            QCOMPARE(c.line(), QStringLiteral("离线"));
            int hatch = 0;
            for (int y = 8; y < image.height() - 8; ++y) {
                const QColor p = image.pixelColor(4, y);
                QVERIFY(distance(p, calm) >= 18);
                QVERIFY2(p.hsvSaturation() < 40, qPrintable(p.name()));
                hatch += p != DeviceCard::offline_surface(theme) ? 1 : 0;
            }
            QVERIFY(hatch > 10);
        }
    }

    // A low battery and a breathing pause can never be taken for each other.
    void low_battery_is_not_a_breathing_pause()
    {
        for (const char *theme : {"light", "dark"}) {
            const QColor battery = DeviceCard::priority_color(AlarmPriority::LOW);
            const QColor pause = DeviceCard::priority_color(AlarmPriority::HIGH);
            QVERIFY(distance(battery, pause) >= 300);
            QVERIFY(distance(DeviceCard::priority_color(AlarmPriority::MEDIUM), battery) >= 200);
            QVERIFY(distance(battery, DeviceCard::quiet_surface(QLatin1String(theme))) >= 150);
        }
    }

    // The real ticker: high flashes at 1.4-2.8 Hz, medium at 0.4-0.8 Hz,
    // low stays, a calm card never changes.
    void flash_rates_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::newRow("light") << "light";
        QTest::newRow("dark") << "dark";
    }
    void flash_rates()
    {
        QFETCH(QString, theme);
        CardTicker &ticker = CardTicker::shared();
        ticker.stop_all();
        Card high(theme, 1), medium(theme, 2), low(theme, 3), calm(theme, 4);
        high.record.trigger_alarm(AlarmType::BREATHING_WEAK, alarm_message_of(AlarmType::BREATHING_WEAK));
        medium.fever();
        low.record.trigger_alarm(AlarmType::BATTERY_LOW, alarm_message_of(AlarmType::BATTERY_LOW));
        for (Card *c : {&high, &medium, &low, &calm})
            QVERIFY(QTest::qWaitForWindowExposed(c->card.get()));
        ticker.start_all(); // as the application runs it
        const std::vector<Trace> traces = sample({&high, &medium, &low, &calm}, 3200);
        qInfo("%s: high %.2f Hz (%zu changes), medium %.2f Hz (%zu changes), low %zu changes", qPrintable(theme),
              traces[0].hertz(), traces[0].changes_ms.size(), traces[1].hertz(), traces[1].changes_ms.size(),
              traces[2].changes_ms.size());
        QVERIFY2(traces[0].changes_ms.size() >= 8, qPrintable(QString::number(traces[0].changes_ms.size())));
        QVERIFY2(traces[0].hertz() >= 1.4 && traces[0].hertz() <= 2.8, qPrintable(QString::number(traces[0].hertz())));
        QVERIFY2(traces[1].changes_ms.size() >= 2, qPrintable(QString::number(traces[1].changes_ms.size())));
        QVERIFY2(traces[1].hertz() >= 0.4 && traces[1].hertz() <= 0.8, qPrintable(QString::number(traces[1].hertz())));
        // Two looks back and forth, both in the colour.
        QCOMPARE(traces[0].colours.size(), 2);
        QCOMPARE(traces[1].colours.size(), 2);
        QVERIFY(traces[0].colours.contains(DeviceCard::priority_color(AlarmPriority::HIGH)));
        QVERIFY(traces[1].colours.contains(DeviceCard::priority_color(AlarmPriority::MEDIUM)));
        QCOMPARE(traces[2].changes_ms.size(), std::size_t(0));
        QCOMPARE(traces[2].colours.value(0), DeviceCard::priority_color(AlarmPriority::LOW));
        QCOMPARE(traces[3].changes_ms.size(), std::size_t(0));
        QCOMPARE(traces[3].colours.value(0), DeviceCard::quiet_surface(theme));
    }
};

QTEST_MAIN(TestCardPriorityPixels)
#include "tst_card_priority_pixels.moc"
