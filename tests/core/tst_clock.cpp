// The injectable clock's two faces: time passing moves both, a setting of the
// wall clock moves the wall face only, and the steady face never goes back.
#include "support/fake_clock.h"

#include <QtTest>

// Runs FakeClock through its three ways of moving and compares the readings with those of
// clock_source, which must follow the fake while one is alive. The faces test takes both readings
// first and then checks differences, so the clock's starting time does not matter. The second test
// begins on real time, creates a fake in an inner scope and relies on its destruction to bring
// real time back.
class TestClock : public QObject
{
    Q_OBJECT

private slots:
    void faces_data()
    {
        QTest::addColumn<QString>("operation"); // advance, step, set
        QTest::addColumn<double>("seconds");
        QTest::addColumn<double>("wall_moves");
        QTest::addColumn<double>("steady_moves");
        QTest::newRow("time passes") << "advance" << 5.5 << 5.5 << 5.5;
        QTest::newRow("wall stepped an hour back") << "step" << -3600.0 << -3600.0 << 0.0;
        QTest::newRow("wall stepped an hour forward") << "step" << 3600.0 << 3600.0 << 0.0;
        // set() takes an absolute time, so faces() adds these seconds to the wall reading;
        // step_wall() takes the difference itself.
        QTest::newRow("wall set an hour earlier") << "set" << -3600.0 << -3600.0 << 0.0;
        QTest::newRow("wall set an hour later") << "set" << 3600.0 << 3600.0 << 0.0;
    }

    void faces()
    {
        QFETCH(QString, operation);
        QFETCH(double, seconds);
        QFETCH(double, wall_moves);
        QFETCH(double, steady_moves);
        FakeClock clock;
        const double wall = clock.now();
        const double steady = clock.steady();
        const qint64 steady_ms = clock_source::steady_ms();
        if (operation == u"advance")
            clock.advance(seconds);
        else if (operation == u"step")
            clock.step_wall(seconds);
        else
            clock.set(wall + seconds);
        QCOMPARE(clock.now() - wall, wall_moves);
        QCOMPARE(clock.steady() - steady, steady_moves);
        QCOMPARE(clock_source::steady_ms() - steady_ms, qint64(std::llround(steady_moves * 1000)));
        QCOMPARE(clock_source::now_datetime().toMSecsSinceEpoch(), qint64((wall + wall_moves) * 1000));
    }

    // Records stamped under real time keep sensible intervals when a test
    // freezes the clock, whichever way it sets the wall.
    void fake_time_goes_on_from_real_data()
    {
        QTest::addColumn<double>("wall_offset");
        QTest::addColumn<double>("least_steady_gain");
        QTest::newRow("set to now") << 0.0 << 0.0;
        // Setting the wall 181 s ahead carries the steady face along by at least 181 s, while a
        // year back leaves it where it was.
        QTest::newRow("set three minutes ahead") << 181.0 << 181.0;
        QTest::newRow("set a year back") << -365 * 86400.0 << 0.0;
    }

    void fake_time_goes_on_from_real()
    {
        QFETCH(double, wall_offset);
        QFETCH(double, least_steady_gain);
        QVERIFY(!clock_source::is_fake());
        const double real_steady = clock_source::steady();
        {
            FakeClock clock(clock_source::now() + wall_offset);
            QVERIFY(clock_source::is_fake());
            const double gain = clock.steady() - real_steady;
            // The two seconds of slack cover real time passing between the first steady reading
            // and the fake's construction.
            QVERIFY2(gain >= least_steady_gain && gain < least_steady_gain + 2, qPrintable(QString::number(gain)));
        }
        QVERIFY(!clock_source::is_fake());
        QVERIFY(clock_source::steady() >= real_steady);
    }
};

QTEST_GUILESS_MAIN(TestClock)
#include "tst_clock.moc"
