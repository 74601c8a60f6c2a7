// REST calls run off the GUI thread and come back on the caller's thread.
#include "core/api_call.h"
#include "core/api_client.h"
#include "support/simulator_fixture.h"
#include "support/temp_env.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <stdexcept>

// Both fixtures are shared by all tests here, and each result comes back through the event loop. A
// test therefore starts a call and then spins the loop with a QTRY macro; a plain check right
// after run_api_call would run too early.
class TestApiCall : public QObject
{
    Q_OBJECT

    std::unique_ptr<TempEnv> m_env;
    std::unique_ptr<SimulatorFixture> m_sim;
    QString m_token;

    // Reads m_sim, so it works only between initTestCase and cleanupTestCase. Passing the token in
    // lets a test choose the credentials for one call.
    ApiEndpoint endpoint(const QString &token) const { return ApiEndpoint{m_sim->base_url(), 10, token}; }

private slots:
    void initTestCase()
    {
        jsonutil::register_metatype();
        m_env = std::make_unique<TempEnv>();
        m_sim = std::make_unique<SimulatorFixture>();
        SimulatorOptions options;
        options.devices = 3;
        QVERIFY2(m_sim->start(options), qPrintable(m_sim->error_string()));
        m_token = m_sim->login();
        QVERIFY(!m_token.isEmpty());
    }

    // Qt Test runs this before each test function and each data row, so a fault left over by a
    // failed test cannot reach the next one.
    void init() { QVERIFY(m_sim->clear_faults()); }

    void cleanupTestCase()
    {
        // Calls still in flight talk to the simulator, so the running count has to drop to zero
        // before the fixtures are torn down.
        QTRY_COMPARE(api_calls_running(), 0);
        m_sim.reset();
        m_env.reset();
    }

    // A slow answer arrives on the caller's thread while the caller's event loop keeps running.
    void slow_answer_leaves_the_loop_running()
    {
        SimulatorFault fault;
        fault.path = QStringLiteral("/api/devices/");
        fault.delay_ms = 2000;
        // The delay applies to one request only. Its 2000 ms sits well above the 1000 ms gap limit
        // checked below, so a blocked loop and a free one cannot be confused.
        fault.times = 1;
        QVERIFY(m_sim->set_fault(fault));

        QObject context;
        QThread *call_thread = nullptr;
        QThread *done_thread = nullptr;
        ApiCallResult got;
        bool done = false;

        QElapsedTimer since_tick;
        qint64 longest_gap = 0;
        QTimer probe;
        probe.setInterval(20);
        connect(&probe, &QTimer::timeout, this, [&] {
            // restart() returns the time since the previous tick and starts counting again, so
            // longest_gap ends as the longest stretch in which the loop served no timer: near 20
            // ms when free, near 2000 ms when blocked.
            longest_gap = std::max(longest_gap, since_tick.restart());
        });
        // Started before the probe, because restart() needs a running timer at the first tick.
        since_tick.start();
        probe.start();

        QElapsedTimer took;
        took.start();
        run_api_call(
            endpoint(m_token), &context,
            [&call_thread](APIClient &client) {
                call_thread = QThread::currentThread();
                return client.get_devices();
            },
            [&](const ApiCallResult &result) {
                done_thread = QThread::currentThread();
                got = result;
                done = true;
            });
        // The wait itself spins the event loop, which lets the probe tick and the callback arrive.
        // 15 seconds is only the ceiling; it returns soon after done turns true.
        QTRY_VERIFY_WITH_TIMEOUT(done, 15000);
        probe.stop();

        QVERIFY(took.elapsed() >= 1900); // the delay was really served
        // call_thread is written on the other thread and read here only after the result has been
        // handed back, so the two accesses do not overlap.
        QVERIFY(call_thread && call_thread != QThread::currentThread());
        QCOMPARE(done_thread, QThread::currentThread());
        QVERIFY2(got.value.is_array(), got.value.dump().c_str());
        QCOMPARE(got.value.size(), size_t(3));
        QVERIFY(!got.token_expired);
        // A blocking call would leave one gap of about the whole delay.
        QVERIFY2(longest_gap < 1000, qPrintable(QString::number(longest_gap)));
    }

    // The outcomes a caller must tell apart.
    void outcomes_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("token_expired");
        QTest::addColumn<QString>("error_contains");
        QTest::newRow("refused token") << "bad_token" << true << QString();
        QTest::newRow("thrown inside the call") << "throws" << false << QStringLiteral("boom");
        QTest::newRow("nothing listening") << "no_server" << false << QString();
    }

    void outcomes()
    {
        QFETCH(QString, kind);
        QFETCH(bool, token_expired);
        QFETCH(QString, error_contains);

        // Each row starts from a working endpoint and spoils one thing, so the outcome can be
        // traced to that change. The "throws" row leaves the endpoint intact and fails inside the
        // call.
        ApiEndpoint where = endpoint(m_token);
        if (kind == u"bad_token")
            where.access_token = QStringLiteral("not-a-token");
        if (kind == u"no_server")
            where.base_url = QStringLiteral("http://127.0.0.1:1");

        QObject context;
        ApiCallResult got;
        bool done = false;
        run_api_call(
            where, &context,
            [kind](APIClient &client) -> Json {
                if (kind == u"throws")
                    throw std::runtime_error("boom");
                return client.get_branch_info();
            },
            [&](const ApiCallResult &result) {
                got = result;
                done = true;
            });
        QTRY_VERIFY_WITH_TIMEOUT(done, 15000);
        QCOMPARE(got.token_expired, token_expired);
        // All three failures share this shape, an object with an "error" key. They are told apart
        // by token_expired, by the text and by network_error.
        QVERIFY2(got.value.is_object() && got.value.contains("error"), got.value.dump().c_str());
        // An empty error_contains means that the row does not fix the text, so the check is
        // skipped.
        if (!error_contains.isEmpty())
            QVERIFY(jsonutil::qs(got.value["error"].get<std::string>()).contains(error_contains));
        if (kind == u"no_server")
            QVERIFY(!got.network_error.isEmpty());
    }

    // A window closed while its call runs gets no callback; the call still ends cleanly.
    void gone_context_is_not_called()
    {
        SimulatorFault fault;
        fault.path = QStringLiteral("/api/devices/");
        fault.delay_ms = 500;
        fault.times = 1;
        QVERIFY(m_sim->set_fault(fault));

        bool called = false;
        auto context = std::make_unique<QObject>();
        run_api_call(
            endpoint(m_token), context.get(), [](APIClient &client) { return client.get_devices(); },
            [&called](const ApiCallResult &) { called = true; });
        // The call is already counted when run_api_call returns, and the 500 ms delay keeps it
        // running while the context is destroyed in the next step.
        QVERIFY(api_calls_running() >= 1);
        context.reset();
        QTRY_COMPARE_WITH_TIMEOUT(api_calls_running(), 0, 15000);
        // Delivers whatever was queued when the count reached zero, so a late callback would still
        // set called before the check.
        QCoreApplication::processEvents();
        QVERIFY(!called);
    }
};

QTEST_GUILESS_MAIN(TestApiCall)
#include "tst_api_call.moc"
