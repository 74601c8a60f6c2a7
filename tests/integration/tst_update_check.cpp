// Update checks against the simulator's update site: the text manifest and
// the JSON service through the real worker thread, the retry policy, the
// schedule and stopping a check under way; answers far over the cap from a
// peer of the test's own, and plain http addresses refused.
#include "core/settings.h"
#include "core/update_checker.h"
#include "support/fake_clock.h"
#include "support/mosquitto_fixture.h"
#include "support/simulator_fixture.h"
#include "support/temp_env.h"
#include "support/update_site.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QStringEncoder>
#include <QtTest>

#include <memory>
#include <mutex>
#include <vector>

#include <unistd.h>

namespace {

// Upper bound in milliseconds for a wait on an outcome or a state. QTest::qWaitFor() returns as
// soon as its condition holds, so only a failing test spends the full 15 s.
constexpr int WAIT_MS = 15000;
const QString RUNNING = QStringLiteral("1.0.2");

// The retry waits a check asked for, without spending them.
struct RecordedWaits
{
    // Both members are shared pointers because the function made by policy() takes copies of them.
    // It can then be called from the worker thread, and even outlive this object, while still
    // writing to the same list that taken() reads.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<qint64>> delays = std::make_shared<std::vector<qint64>>();

    update_http::RetryPolicy policy() const
    {
        update_http::RetryPolicy p;
        // Records the delay and returns at once, so a check that would back off for 500, 1000 and
        // 2000 ms runs through its retries without the time passing. Returning true lets the retry
        // go ahead.
        p.wait = [m = mutex, d = delays](std::chrono::milliseconds delay) {
            std::lock_guard lock(*m);
            d->push_back(delay.count());
            return true;
        };
        return p;
    }
    // Returns a copy made under the lock, so the caller can compare it while a worker may still be
    // adding delays.
    std::vector<qint64> taken() const
    {
        std::lock_guard lock(*mutex);
        return *delays;
    }
};

// One checker with spies on its three signals.
struct Rig
{
    // The spies are attached before the address is set and before a check can start, so no signal
    // is missed. The recording policy is the default here; a test that needs real waiting replaces
    // it afterwards.
    explicit Rig(const QString &url, Settings *settings = nullptr)
        : checker(RUNNING, settings)
        , available(&checker, &UpdateChecker::update_available)
        , none(&checker, &UpdateChecker::no_update_available)
        , failed(&checker, &UpdateChecker::update_check_failed)
    {
        checker.set_check_url(url);
        checker.set_retry_policy(waits.policy());
    }
    // Adds up the three signals over the whole life of the Rig. Nothing resets it, so a second
    // check on the same checker is awaited with wait_outcome(2), a third with wait_outcome(3).
    int outcomes() const { return int(available.count() + none.count() + failed.count()); }
    // The wait runs the event loop, which timers and signals queued from the worker thread need in
    // order to arrive. It returns false if fewer than n outcomes came within WAIT_MS.
    bool wait_outcome(int n = 1) { return QTest::qWaitFor([&] { return outcomes() >= n; }, WAIT_MS); }
    // Reads only the first update_available signal, so after several checks it still shows the
    // earliest result. Without one it gives a default UpdateInfo.
    UpdateInfo info() const { return available.isEmpty() ? UpdateInfo() : available.first().first().value<UpdateInfo>(); }
    QString failure() const { return failed.isEmpty() ? QString() : failed.first().first().toString(); }

    // Declaration order matters: members are built from top to bottom and the spies need a living
    // checker. Destruction runs the other way, so the spies go before the checker.
    RecordedWaits waits;
    UpdateChecker checker;
    QSignalSpy available;
    QSignalSpy none;
    QSignalSpy failed;
};

// The process's resident size, from /proc/self/statm.
qint64 resident_bytes()
{
    // The file exists only where Linux's /proc is mounted; elsewhere the result is -1.
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    // The second field of statm is the resident set counted in pages, hence the multiplication:
    // 5000 pages of 4096 bytes give 20480000 bytes.
    return fields.size() > 1 ? fields[1].toLongLong() * ::sysconf(_SC_PAGESIZE) : -1;
}

// Far above the 10 MB of growth that the oversized-answer test tolerates, so an answer that was
// held in memory whole could not pass unnoticed.
constexpr qint64 HUGE_ANSWER = 400LL * 1024 * 1024;

// Counts the logged requests whose path matches exactly. With a list given, it appends their
// statuses in log order, -1 where an entry has none; the list is not cleared first.
int count_requests(const SimulatorFixture &sim, const QString &path, QList<int> *statuses = nullptr)
{
    int n = 0;
    for (const Json &r : sim.requests()) {
        if (jsonutil::get_string(r, "path") != path)
            continue;
        ++n;
        if (statuses)
            *statuses << r.value("status", -1);
    }
    return n;
}

} // namespace

// One simulator and one update site serve all tests, while each test builds its own Rig. State
// left in the simulator is wiped by init(), so the tests and their data rows don't depend on one
// another's order.
class TestUpdateCheck : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the first test, and skips the tests if it fails. The site is
    // created only after the simulator has started, since it works through it.
    void initTestCase()
    {
        SimulatorOptions options;
        options.devices = 1;
        QVERIFY2(m_sim.start(options), qPrintable(m_sim.error_string()));
        m_site = std::make_unique<UpdateSite>(m_sim);
    }

    // Runs before each test function and again before each of its data rows. Without it, a fault
    // set with no end would hit the next row, and the request counts, which are compared exactly,
    // would include earlier checks.
    void init()
    {
        QVERIFY(m_site->clear());
        QVERIFY(m_sim.clear_faults());
        QVERIFY(m_sim.clear_requests());
    }

    // The columns latest, url, force and description are compared only in rows where newer is
    // true; in the others they are mere fillers.
    void text_manifest_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<bool>("newer");
        QTest::addColumn<QString>("latest");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("force");
        QTest::addColumn<QString>("description");
        // The description expected when the manifest brings none of its own.
        const QString standard = QStringLiteral("PC客户端版本更新");
        const QString url = QStringLiteral("https://dl.example/NuveaDashBoard_1.0.3.deb");
        QTest::newRow("one line") << QByteArray("1.0.3") << true << "1.0.3" << "" << false << standard;
        // On a single line, the second word is the address and what follows it is dropped.
        QTest::newRow("one line with address")
            << (QStringLiteral("1.0.3 ") + url + QStringLiteral(" ignored")).toUtf8() << true << "1.0.3" << url << false
            << standard;
        // The force flag is expected to be false although the third line says true: the next row
        // shows it taking effect once a description follows.
        QTest::newRow("three lines with true") << (QStringLiteral("1.0.3\n") + url + QStringLiteral("\ntrue")).toUtf8()
                                               << true << "1.0.3" << url << false << standard;
        // A leading V is not part of the version, and the lines from the fourth on are joined with
        // a newline to form the description.
        QTest::newRow("four lines with description")
            << (QStringLiteral("V1.0.3\n") + url + QStringLiteral("\ntrue\n修复体温报警\n新增夜间模式")).toUtf8() << true
            << "1.0.3" << url << true << QStringLiteral("修复体温报警\n新增夜间模式");
        // Blank lines don't count towards the position of a line, and line ends and surrounding
        // spaces are trimmed. What remains is version, address, flag and two lines of description.
        QTest::newRow("blank lines and crlf")
            << (QStringLiteral("\r\n1.0.3\r\n\r\n") + url + QStringLiteral("\r\nfalse\r\n  修复体温报警  \r\n\r\n新增夜间模式\r\n"))
                   .toUtf8()
            << true << "1.0.3" << url << false << QStringLiteral("修复体温报警\n新增夜间模式");
        // The literal is split because a hex escape takes in all hex digits that follow: written
        // together, \xBF and the 1 of the version would be read as one escape.
        QTest::newRow("bom") << QByteArray("\xEF\xBB\xBF" "1.0.3") << true << "1.0.3" << "" << false << standard;
        QStringEncoder gbk("GBK");
        // The Chinese text in GBK is not valid UTF-8, so the description comes out right only if
        // the encoding is recognised. encode() returns a lazy object, which the QByteArray
        // constructor turns into bytes.
        QTest::newRow("gbk") << QByteArray(gbk.encode(QStringLiteral("1.0.3\n") + url + QStringLiteral("\n否\n修复体温报警")))
                             << true << "1.0.3" << url << false << QStringLiteral("修复体温报警");
        // An empty manifest counts as no update, not as a failed check.
        QTest::newRow("empty") << QByteArray() << false << "" << "" << false << "";
        QTest::newRow("equal") << QByteArray("1.0.2") << false << "" << "" << false << "";
        QTest::newRow("lower") << QByteArray("1.0.1") << false << "" << "" << false << "";
        // With the first three parts equal, the extra fourth part makes the version newer even
        // though it is zero.
        QTest::newRow("1.0.2.0 is newer") << QByteArray("1.0.2.0") << true << "1.0.2.0" << "" << false << standard;
        // Parts are compared by their numeric value, so 00 equals 0; a comparison of the texts
        // would see two different versions.
        QTest::newRow("1.00.2 is the same") << QByteArray("1.00.2") << false << "" << "" << false << "";
    }
    void text_manifest()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(bool, newer);
        QFETCH(QString, latest);
        QFETCH(QString, url);
        QFETCH(bool, force);
        QFETCH(QString, description);
        QVERIFY(m_site->publish_manifest(manifest));
        Rig rig(m_site->manifest_url());
        rig.checker.check_for_updates_manually();
        QVERIFY(rig.wait_outcome());
        // Together with the next two checks this proves that exactly one of the three signals
        // came, and that it came once.
        QCOMPARE(rig.failed.count(), 0);
        QCOMPARE(rig.available.count(), newer ? 1 : 0);
        QCOMPARE(rig.none.count(), newer ? 0 : 1);
        // Without an update there is no signal carrying an UpdateInfo, and rig.info() would only
        // return a default one.
        if (newer) {
            const UpdateInfo info = rig.info();
            QCOMPARE(info.latest_version, latest);
            QCOMPARE(info.get_download_url(), url);
            QCOMPARE(info.is_force_update, force);
            QCOMPARE(info.description, description);
        }
    }

    void text_manifest_request_headers()
    {
        QVERIFY(m_site->publish_manifest("1.0.1"));
        Rig rig(m_site->manifest_url());
        rig.checker.check_for_updates_manually();
        QVERIFY(rig.wait_outcome());
        const Json requests = m_sim.requests();
        // The exact count holds because init() has emptied the log, and it keeps requests[0] below
        // from reading an entry that isn't there.
        QCOMPARE(requests.size(), size_t(1));
        QCOMPARE(jsonutil::get_string(requests[0], "method"), QStringLiteral("GET"));
        QCOMPARE(jsonutil::get_string(requests[0], "user_agent"), UpdateCheckWorker::user_agent(RUNNING));
    }

    void json_service_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("outcome"); // "update", "none" or the failure's prefix
        QTest::newRow("newer with update true")
            << R"({"update": true, "latest": "1.0.3", "vendorStoreUrl": "https://v/x.exe", "downloadUrl": "https://d/x.exe"})"
            << "update";
        // The service's own flag decides first: with update false, a higher version is not
        // offered. The next row shows that true is not enough either, as latest must also be newer
        // than the running version.
        QTest::newRow("update false with a higher latest") << R"({"update": false, "latest": "1.0.3"})" << "none";
        QTest::newRow("update true with an equal latest") << R"({"update": true, "latest": "1.0.2"})" << "none";
        // The flag is judged by truthiness rather than as a boolean: a non-empty string counts as
        // true, even one that reads false.
        QTest::newRow("update as the string false counts") << R"({"update": "false", "latest": "1.0.3"})" << "update";
        QTest::newRow("null latest") << R"({"update": true, "latest": null})" << "none";
        // A latest of the wrong type is an error only when it is looked at. With update false, as
        // in the row two below, the same number gives a plain "none", while null counts as no
        // version at all.
        QTest::newRow("numeric latest") << R"({"update": true, "latest": 103})" << "检查更新失败: ";
        QTest::newRow("boolean latest") << R"({"update": true, "latest": true})" << "检查更新失败: ";
        QTest::newRow("numeric latest without update") << R"({"update": false, "latest": 103})" << "none";
        QTest::newRow("not an object") << R"([1, 2])" << "检查更新失败: ";
        // The outer quotes make this row a valid JSON string, which it must be because
        // json_service() runs each answer through Json::parse() before publishing it. Its content
        // is what fails to parse in the check.
        QTest::newRow("not json") << "\"{not json\"" << "响应数据解析失败: ";
    }
    void json_service()
    {
        QFETCH(QString, answer);
        QFETCH(QString, outcome);
        QVERIFY(m_site->publish_service_answer(Json::parse(answer.toStdString())));
        Rig rig(m_site->service_url());
        rig.checker.check_for_updates_manually();
        QVERIFY(rig.wait_outcome());
        // Any outcome other than these two words is taken as the start of the expected failure
        // text, which tells a parse error from an answer of the wrong shape.
        if (outcome == u"update") {
            QCOMPARE(rig.available.count(), 1);
            QCOMPARE(rig.info().latest_version, QStringLiteral("1.0.3"));
        } else if (outcome == u"none") {
            QCOMPARE(rig.none.count(), 1);
        } else {
            QCOMPARE(rig.failed.count(), 1);
            QVERIFY2(rig.failure().startsWith(outcome), qPrintable(rig.failure()));
        }
    }

    void json_service_request()
    {
        QVERIFY(m_site->publish_service_answer(Json{{"update", true}, {"latest", "1.0.3"}}));
        Rig rig(m_site->service_url());
        rig.checker.check_for_updates_manually();
        QVERIFY(rig.wait_outcome());
        const Json body = m_site->last_service_request();
        // Compares the whole object, so an added key fails the test just as a missing or changed
        // one does. The version must equal RUNNING.
        QCOMPARE(body, (Json{{"bundleId", "com.nuvea.DashBoard"},
                             {"vendor", "PC"},
                             {"model", "M1"},
                             {"version", "1.0.2"},
                             {"platform", "android"}}));
        const Json requests = m_sim.requests();
        QCOMPARE(requests.size(), size_t(1));
        QCOMPARE(jsonutil::get_string(requests[0], "method"), QStringLiteral("POST"));
        QCOMPARE(jsonutil::get_string(requests[0], "content_type"), QStringLiteral("application/json"));
        QCOMPARE(jsonutil::get_string(requests[0], "user_agent"), UpdateCheckWorker::user_agent(RUNNING));
    }

    // times is how many requests the fault answers; the rows with -1 need it to last for as many
    // as are sent. seen lists the statuses in order and waits the delays between them, so waits is
    // one shorter than seen.
    void retries_data()
    {
        QTest::addColumn<bool>("json");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("times");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QList<int>>("seen");
        QTest::addColumn<std::vector<qint64>>("waits");
        // Traced: 503, wait 500, 503, wait 1000, then the fault is used up and the published
        // manifest comes with 200. The wait doubles each time.
        QTest::newRow("503 twice then 200") << false << 503 << 2 << true << QList<int>{503, 503, 200}
                                            << std::vector<qint64>{500, 1000};
        // The fault ends with the fourth answer, so a fifth request would succeed. The expected
        // failure thus shows that a check gives up after three retries.
        QTest::newRow("500 four times") << false << 500 << 4 << false << QList<int>{500, 500, 500, 500}
                                        << std::vector<qint64>{500, 1000, 2000};
        QTest::newRow("502 once on the service") << true << 502 << 1 << true << QList<int>{502, 200}
                                                 << std::vector<qint64>{500};
        QTest::newRow("504 on the service, used up") << true << 504 << -1 << false << QList<int>{504, 504, 504, 504}
                                                     << std::vector<qint64>{500, 1000, 2000};
        QTest::newRow("404 is not retried") << false << 404 << -1 << false << QList<int>{404} << std::vector<qint64>{};
        // Shows that not every status from 500 up is retried. Its fault does not run out, so a
        // wrong retry would appear as a second 501.
        QTest::newRow("501 is not retried") << true << 501 << -1 << false << QList<int>{501} << std::vector<qint64>{};
    }
    void retries()
    {
        QFETCH(bool, json);
        QFETCH(int, status);
        QFETCH(int, times);
        QFETCH(bool, succeeds);
        QFETCH(QList<int>, seen);
        QFETCH(std::vector<qint64>, waits);
        // Both sources offer the newer version, so whichever one the row uses has a sound answer
        // behind the fault.
        QVERIFY(m_site->publish_manifest("1.0.3"));
        QVERIFY(m_site->publish_service_answer(Json{{"update", true}, {"latest", "1.0.3"}}));
        const QString path = json ? QStringLiteral("/updates/check") : QStringLiteral("/updates/PC_DASHBOARD_UPDATE.txt");
        SimulatorFault fault;
        fault.path = path;
        fault.status = status;
        fault.body = "{\"detail\": \"unavailable\"}";
        fault.times = times;
        QVERIFY(m_sim.set_fault(fault));

        Rig rig(json ? m_site->service_url() : m_site->manifest_url());
        rig.checker.check_for_updates_manually();
        QVERIFY(rig.wait_outcome());
        QList<int> statuses;
        count_requests(m_sim, path, &statuses);
        QCOMPARE(statuses, seen);
        QCOMPARE(rig.waits.taken(), waits);
        if (succeeds) {
            QCOMPARE(rig.available.count(), 1);
        } else {
            QCOMPARE(rig.failed.count(), 1);
            QVERIFY2(rig.failure().startsWith(QStringLiteral("网络请求失败: ")), qPrintable(rig.failure()));
            QVERIFY2(rig.failure().contains(QString::number(status)), qPrintable(rig.failure()));
        }
    }

    void connection_refused_is_retried_then_fails()
    {
        const quint16 port = loopback::free_port(); // nobody listens there
        // Plain http is accepted for a loopback address, so this check gets as far as connecting
        // instead of being refused for its scheme.
        Rig rig(QStringLiteral("http://127.0.0.1:%1/updates/PC_DASHBOARD_UPDATE.txt").arg(port));
        rig.checker.check_for_updates_manually();
        QVERIFY(rig.wait_outcome());
        QCOMPARE(rig.failed.count(), 1);
        QVERIFY2(rig.failure().startsWith(QStringLiteral("网络请求失败: Max retries exceeded")), qPrintable(rig.failure()));
        // A connection that fails gets the same three waits as a 503 does.
        QCOMPARE(rig.waits.taken(), (std::vector<qint64>{500, 1000, 2000}));
    }

    // An announced length lets the size be judged before the body is read; without one, it shows
    // only while the bytes arrive. Both source types are tested in both ways.
    void oversized_answer_is_refused_data()
    {
        QTest::addColumn<bool>("json");
        QTest::addColumn<bool>("with_length");
        QTest::newRow("manifest announcing its 400 MB") << false << true;
        QTest::newRow("manifest of 400 MB without a length") << false << false;
        QTest::newRow("service answer announcing its 400 MB") << true << true;
        QTest::newRow("service answer of 400 MB without a length") << true << false;
    }
    void oversized_answer_is_refused()
    {
        QFETCH(bool, json);
        QFETCH(bool, with_length);
        StreamingPeer peer(HUGE_ANSWER, with_length);
        QVERIFY(peer.start());
        QVERIFY(m_site->publish_manifest("1.0.3"));
        Rig rig(m_site->manifest_url());
        // One sound check first: libcurl's one-time set-up is not the answer's growth.
        rig.checker.check_for_updates_manually();
        QVERIFY(rig.wait_outcome());
        QCOMPARE(rig.available.count(), 1);
        // The outcome signal can arrive before the worker has ended, and a check asked for while
        // another is running is skipped without a signal. Starting too early would leave
        // wait_outcome(2) waiting in vain.
        QVERIFY(QTest::qWaitFor([&] { return !rig.checker.is_checking(); }, WAIT_MS));

        rig.checker.set_check_url(peer.url(json ? QStringLiteral("/updates/check") : QStringLiteral("/updates/PC_DASHBOARD_UPDATE.txt")));
        // Taken after the first check and right before the second, so that the difference covers
        // the oversized answer alone.
        const qint64 before = resident_bytes();
        rig.checker.check_for_updates_manually();
        QVERIFY(rig.wait_outcome(2));
        const qint64 growth = resident_bytes() - before;
        qInfo("resident growth %.2f MB, %.2f MB sent by the peer", double(growth) / 1048576.0,
              double(peer.sent()) / 1048576.0);
        QCOMPARE(rig.failed.count(), 1);
        QVERIFY2(rig.failure().startsWith(QStringLiteral("更新信息过大")), qPrintable(rig.failure()));
        QVERIFY2(growth < 10 * 1024 * 1024, qPrintable(QString::number(growth)));
        // A quarter, 100 MB, leaves ample room for data already sent into socket buffers when the
        // client hangs up, yet is well short of the whole answer.
        QVERIFY2(peer.sent() < HUGE_ANSWER / 4, qPrintable(QString::number(peer.sent()))); // the rest never asked for
        QCOMPARE(peer.requests(), 1);
        QVERIFY(rig.waits.taken().empty()); // not retried

        // The checker goes on: its next check reads the sound manifest again.
        QVERIFY(QTest::qWaitFor([&] { return !rig.checker.is_checking(); }, WAIT_MS));
        rig.checker.set_check_url(m_site->manifest_url());
        rig.checker.check_for_updates_manually();
        // The third outcome in all: update, failure, update. That is why available holds 2 below.
        QVERIFY(rig.wait_outcome(3));
        QCOMPARE(rig.available.count(), 2);
    }

    // An error status whose body is over the cap must be reported as the status, not as an answer
    // that is too large; otherwise it would not be retried.
    void huge_error_page_keeps_its_status_data()
    {
        QTest::addColumn<bool>("with_length");
        QTest::newRow("announced") << true;
        QTest::newRow("without a length") << false;
    }
    void huge_error_page_keeps_its_status()
    {
        QFETCH(bool, with_length);
        StreamingPeer peer(HUGE_ANSWER, with_length, 503);
        QVERIFY(peer.start());
        Rig rig(peer.url(QStringLiteral("/updates/PC_DASHBOARD_UPDATE.txt")));
        rig.checker.check_for_updates_manually();
        QVERIFY(rig.wait_outcome());
        // Its page is never read, yet the 503 is retried as any other.
        QCOMPARE(rig.failed.count(), 1);
        QVERIFY2(rig.failure().startsWith(QStringLiteral("网络请求失败: ")), qPrintable(rig.failure()));
        QVERIFY2(rig.failure().contains(QStringLiteral("503")), qPrintable(rig.failure()));
        QCOMPARE(rig.waits.taken(), (std::vector<qint64>{500, 1000, 2000}));
        // The first request and three retries make four.
        QVERIFY(QTest::qWaitFor([&] { return peer.requests() == 4; }, WAIT_MS));
    }

    // Exercises update_http::Session directly, without checker or worker. most_handed_on is the
    // upper limit for the bytes that may reach on_data.
    void answer_cap_in_the_transfer_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("with_length");
        QTest::addColumn<bool>("too_large");
        QTest::addColumn<qint64>("most_handed_on");
        const qint64 cap = qint64(update_http::MAX_ANSWER_BYTES);
        // One byte over the cap is enough to be refused, and the announced length gives it away
        // before any of the body is passed on.
        QTest::newRow("a length over the cap: not a byte read") << cap + 1 << true << true << qint64(0);
        // Here the excess shows only when byte cap + 1 arrives, so up to cap bytes may have been
        // handed on by then. The result must still be too_large.
        QTest::newRow("no length: cut at the cap") << cap + 1 << false << true << cap;
        // The cap itself is allowed: only a size above it is refused.
        QTest::newRow("exactly the cap with its length") << cap << true << false << cap;
        QTest::newRow("exactly the cap without a length") << cap << false << false << cap;
    }
    void answer_cap_in_the_transfer()
    {
        QFETCH(qint64, size);
        QFETCH(bool, with_length);
        QFETCH(bool, too_large);
        QFETCH(qint64, most_handed_on);
        StreamingPeer peer(size, with_length);
        QVERIFY(peer.start());
        update_http::Session session;
        update_http::Request request;
        request.url = peer.url(QStringLiteral("/a.txt")).toStdString();
        request.max_body_bytes = update_http::MAX_ANSWER_BYTES;
        qint64 handed_on = 0;
        // Only counts the bytes; returning true lets the transfer go on. It may capture locals by
        // reference because perform() finishes before they go out of scope.
        request.on_data = [&](const char *, std::size_t n) {
            handed_on += qint64(n);
            return true;
        };
        const update_http::Response r = session.perform(request);
        QCOMPARE(r.too_large, too_large);
        QCOMPARE(r.received, !too_large);
        // A refused answer may hand on anything up to the limit, but an accepted one must be
        // complete, which the check of the exact size below covers.
        QVERIFY2(handed_on <= most_handed_on, qPrintable(QString::number(handed_on)));
        if (!too_large)
            QCOMPARE(handed_on, size);
    }

    void plain_address_elsewhere_is_refused_data()
    {
        QTest::addColumn<QString>("url");
        // 192.0.2.0/24 is for documentation only: nothing there could answer.
        QTest::newRow("manifest") << "http://192.0.2.1/updates/PC_DASHBOARD_UPDATE.txt";
        QTest::newRow("service") << "http://192.0.2.1/updates/check";
        QTest::newRow("a name") << "http://updates.example/updates/PC_DASHBOARD_UPDATE.txt";
        // The part before the @ is user info and the real host is 192.0.2.1. A test for loopback
        // that only looked at the start of the address would let this one through.
        QTest::newRow("loopback in user info") << "http://127.0.0.1@192.0.2.1/updates/check";
    }
    void plain_address_elsewhere_is_refused()
    {
        QFETCH(QString, url);
        Rig rig(url);
        rig.checker.check_for_updates_manually();
        QVERIFY(rig.wait_outcome());
        QCOMPARE(rig.failed.count(), 1);
        QVERIFY2(rig.failure().startsWith(QStringLiteral("更新地址被拒绝: 只允许 https")), qPrintable(rig.failure()));
        // Refused before any connection: one that failed would have been retried.
        QVERIFY(rig.waits.taken().empty());
    }

    void localhost_is_loopback()
    {
        QVERIFY(m_site->publish_manifest("1.0.3"));
        QString url = m_site->manifest_url();
        url.replace(QStringLiteral("127.0.0.1"), QStringLiteral("localhost"));
        // Guards the replacement above: if the site's address were written differently, nothing
        // would be replaced and the test would pass without trying the name.
        QVERIFY(url.contains(QStringLiteral("://localhost:")));
        Rig rig(url);
        rig.checker.check_for_updates_manually();
        QVERIFY(rig.wait_outcome());
        // Compared first so that, if the check fails, the report shows its message rather than
        // just a wrong count.
        QCOMPARE(rig.failure(), QString());
        QCOMPARE(rig.available.count(), 1);
    }

    void last_update_check_data()
    {
        QTest::addColumn<double>("now");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("stored");
        const QDateTime whole = QDateTime(QDate(2025, 12, 4), QTime(8, 30, 5));
        // The factor 1.0 turns the integer into a double, as the column's type must match exactly.
        QTest::newRow("whole seconds") << whole.toSecsSinceEpoch() * 1.0 << false << "2025-12-04T08:30:05";
        // 0.25 has an exact binary form, so the expected microseconds are exactly 250000. Whole
        // seconds are stored without a fraction, as the row above shows.
        QTest::newRow("fractional seconds") << whole.toSecsSinceEpoch() + 0.25 << false << "2025-12-04T08:30:05.250000";
        QTest::newRow("failure stores nothing") << whole.toSecsSinceEpoch() * 1.0 << true << "";
    }
    void last_update_check()
    {
        QFETCH(double, now);
        QFETCH(bool, fails);
        QFETCH(QString, stored);
        // The order of these objects matters: the settings live in the temporary directory and the
        // checker keeps using the settings, so each is declared before what depends on it and
        // destroyed after it.
        TempEnv env;
        Settings settings(env.config_dir());
        FakeClock clock(now);
        // For the failing row nothing is published, and since init() has cleared the site, the
        // check has no manifest to read.
        if (!fails)
            QVERIFY(m_site->publish_manifest("1.0.1"));
        Rig rig(m_site->manifest_url(), &settings);
        rig.checker.check_for_updates_manually();
        QVERIFY(rig.wait_outcome());
        QCOMPARE(rig.failed.count(), fails ? 1 : 0);
        const Json value = settings.get("last_update_check");
        // A value that was never stored is not a string and becomes a null QString, which compares
        // equal to the empty text of the failure row.
        QCOMPARE(value.is_string() ? jsonutil::qs(value.get<std::string>()) : QString(), stored);
    }

    void automatic_schedule()
    {
        Rig rig(m_site->manifest_url());
        QVERIFY(!rig.checker.startup_timer()->isActive());
        QVERIFY(!rig.checker.daily_timer()->isActive());
        QSet<int> periods;
        // Starts again without stopping in between: each call must leave both timers running with
        // proper settings.
        for (int i = 0; i < 5; ++i) {
            rig.checker.start_automatic_checks();
            QVERIFY(rig.checker.startup_timer()->isActive());
            QVERIFY(rig.checker.startup_timer()->isSingleShot());
            QCOMPARE(rig.checker.startup_timer()->interval(), 20000);
            QVERIFY(rig.checker.daily_timer()->isActive());
            QVERIFY(!rig.checker.daily_timer()->isSingleShot());
            const int period = rig.checker.daily_timer()->interval();
            // The period lies within two hours of a day either way: from 79200000 to 93600000 ms.
            QVERIFY2(period >= 22 * 3600 * 1000 && period <= 26 * 3600 * 1000, qPrintable(QString::number(period)));
            periods << period;
        }
        QVERIFY2(periods.size() > 1, "every start draws a new period");
        rig.checker.stop_automatic_checks();
        QVERIFY(!rig.checker.startup_timer()->isActive());
        QVERIFY(!rig.checker.daily_timer()->isActive());
        // Starting and stopping the schedule alone runs no check, as neither timer had time to
        // fire.
        QCOMPARE(rig.outcomes(), 0);
    }

    void daily_checks_each_start_a_new_worker()
    {
        QVERIFY(m_site->publish_manifest("1.0.1"));
        Rig rig(m_site->manifest_url());
        rig.checker.start_automatic_checks();
        // Leaves only the daily timer to start checks, so the outcomes counted below are its own.
        rig.checker.startup_timer()->stop();
        // The day shortened, so that two periods pass in the test.
        rig.checker.daily_timer()->start(50);
        QVERIFY(QTest::qWaitFor([&] { return rig.checker.worker() != nullptr; }, WAIT_MS));
        // A QPointer turns null when its object is deleted, which is how the test sees below that
        // the first worker is gone. A plain pointer would dangle.
        QPointer<UpdateCheckWorker> first = rig.checker.worker();
        QVERIFY(rig.wait_outcome(2));
        rig.checker.stop_automatic_checks();
        QVERIFY(QTest::qWaitFor([&] { return first.isNull(); }, WAIT_MS)); // disposed of after it finished
        // Every outcome so far must be "none", as the published 1.0.1 is lower than the running
        // version.
        QCOMPARE(rig.none.count(), rig.outcomes());
        // At least two rather than exactly two, since the 50 ms timer may have started another
        // check before it was stopped.
        QVERIFY(count_requests(m_sim, QStringLiteral("/updates/PC_DASHBOARD_UPDATE.txt")) >= 2);
    }

    void startup_timer_fires_one_check()
    {
        QVERIFY(m_site->publish_manifest("1.0.3"));
        Rig rig(m_site->manifest_url());
        rig.checker.start_automatic_checks();
        rig.checker.startup_timer()->start(10); // the 20 s, shortened
        QVERIFY(rig.wait_outcome());
        QCOMPARE(rig.available.count(), 1);
        // The startup check leaves the daily schedule running.
        QVERIFY(rig.checker.daily_timer()->isActive());
        rig.checker.stop_automatic_checks();
    }

    void manual_check_during_automatic_one_is_skipped()
    {
        QVERIFY(m_site->publish_manifest("1.0.3"));
        SimulatorFault slow;
        slow.path = QStringLiteral("/updates/PC_DASHBOARD_UPDATE.txt");
        // Holds the first answer back long enough for the manual check to be asked for while the
        // automatic one is still under way.
        slow.delay_ms = 1500;
        slow.times = 1;
        QVERIFY(m_sim.set_fault(slow));
        Rig rig(m_site->manifest_url());
        rig.checker.start_automatic_checks();
        rig.checker.startup_timer()->start(0);
        QVERIFY(QTest::qWaitFor([&] { return rig.checker.is_checking(); }, WAIT_MS));
        UpdateCheckWorker *running = rig.checker.worker();
        rig.checker.check_for_updates_manually();
        // The same worker is still in place, so the manual call neither replaced it nor started
        // another.
        QCOMPARE(rig.checker.worker(), running);
        QCOMPARE(rig.outcomes(), 0); // skipped without any signal
        QVERIFY(rig.wait_outcome());
        // Waits for the worker to end and then handles pending events, so that a wrongly queued
        // second outcome would be counted before the checks below.
        QVERIFY(QTest::qWaitFor([&] { return !rig.checker.is_checking(); }, WAIT_MS));
        QCoreApplication::processEvents();
        QCOMPARE(rig.available.count(), 1);
        QCOMPARE(rig.outcomes(), 1);
        QCOMPARE(count_requests(m_sim, QStringLiteral("/updates/PC_DASHBOARD_UPDATE.txt")), 1);
        rig.checker.stop_automatic_checks();
    }

    void stopping_aborts_the_request_and_waits()
    {
        QVERIFY(m_site->publish_manifest("1.0.3"));
        SimulatorFault slow;
        slow.path = QStringLiteral("/updates/PC_DASHBOARD_UPDATE.txt");
        // Much longer than the 5 s allowed for stopping, so the test can only pass if the request
        // is cut off rather than waited out.
        slow.delay_ms = 20000;
        QVERIFY(m_sim.set_fault(slow));
        Rig rig(m_site->manifest_url());
        rig.checker.start_automatic_checks();
        rig.checker.check_for_updates_manually();
        QVERIFY(rig.checker.is_checking());
        // The worker may be deleted while the checker stops, so the check below accepts either a
        // null pointer or a finished thread.
        QPointer<UpdateCheckWorker> worker = rig.checker.worker();
        QTest::qWait(300); // let the request reach the server
        QElapsedTimer elapsed;
        elapsed.start();
        rig.checker.stop_automatic_checks();
        QVERIFY2(elapsed.elapsed() < 5000, qPrintable(QString::number(elapsed.elapsed())));
        QVERIFY(!worker || worker->isFinished());
        // Delivers any signal the worker had queued before it ended; without this, the count of 0
        // would prove nothing.
        QCoreApplication::processEvents();
        QCOMPARE(rig.outcomes(), 0); // the result is no longer wanted
        QVERIFY(!rig.checker.startup_timer()->isActive());
    }

    void stopping_during_backoff_waits_no_longer()
    {
        SimulatorFault down;
        down.path = QStringLiteral("/updates/PC_DASHBOARD_UPDATE.txt");
        down.status = 503;
        QVERIFY(m_sim.set_fault(down));
        Rig rig(m_site->manifest_url());
        // Replaces the recorded waits, which return at once, with a real backoff of 10 s. It has
        // to be set before the check starts.
        rig.checker.set_retry_policy(update_http::RetryPolicy{3, std::chrono::milliseconds(10000), {}});
        rig.checker.check_for_updates_manually();
        // Once the first 503 is in the log, the worker is at or close to its backoff, which is the
        // moment to stop it.
        QVERIFY(QTest::qWaitFor([&] { return count_requests(m_sim, down.path) >= 1; }, WAIT_MS));
        QElapsedTimer elapsed;
        elapsed.start();
        rig.checker.stop_automatic_checks();
        // Well under the 10 s of the backoff, so the wait must have been broken off.
        QVERIFY2(elapsed.elapsed() < 2000, qPrintable(QString::number(elapsed.elapsed())));
        QCoreApplication::processEvents();
        QCOMPARE(rig.outcomes(), 0);
    }

private:
    // Declared before m_site, which works through it, so that the site is destroyed first.
    SimulatorFixture m_sim;
    std::unique_ptr<UpdateSite> m_site;
};

// Runs the tests under a QCoreApplication, so no display is needed, while timers and queued
// signals still have an event loop. The moc file is included below because the Q_OBJECT class is
// defined in a source file, not a header.
QTEST_GUILESS_MAIN(TestUpdateCheck)
#include "tst_update_check.moc"
