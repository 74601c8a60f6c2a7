// Shared ward alarms: N headless stations of one branch on one broker, each
// watching the same 54 babies. Every baby gets a fever, which must end as one
// event per baby at every station; then the nurses ignore them, spread over
// the stations, and the time until every other station applied each action
// is measured. Prints the fan-out latency (p50, p99, max), duplicate events
// and the process CPU per station against a run with one station. Asserts nothing.
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/mqtt_client.h"
#include "core/settings.h"
#include "core/station.h"
#include "core/ward_sync.h"
#include "db/migration_manager.h"
#include "models/device_data.h"
#include "support/mosquitto_fixture.h"
#include "support/simulator_fixture.h"
#include "support/temp_env.h"
#include "utils/json.h"
#include "utils/paths.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QtTest>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Plays one ward scenario twice on the same broker and simulator, first with a single station as
// the baseline and then with N. Bench::run builds the stations, each with its own directory and
// database, and takes them through phases that depend on each other: ready, calm readings heard,
// fevers shown, event ids agreed, ignores sent and timed, databases read. Each wait keeps the
// event loop turning, so the stations can work while the bench waits. main hands the fixtures,
// token and addresses to Bench before the first run and compares the two Results.
constexpr int DEVICES = 54;
const Json CALM = {{"pos", "POS_FLAT"}, {"temp", 36.6}, {"rr", 32}, {"wave", 0.6}, {"sleep", "sleep"}};
// Differs from CALM only in the temperature, so that alone sets off the alarm.
const Json FEVER = {{"pos", "POS_FLAT"}, {"temp", 39.0}, {"rr", 32}, {"wave", 0.6}, {"sleep", "sleep"}};

// User plus system time of the whole process with all its threads. Child processes are not in it,
// but the bench's own publishing is.
double process_cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec)
           + static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result
{
    // Set at the very end of a run; an early return leaves it false, and main then prints no
    // figures.
    bool ok = false;
    double cpu_s = 0;
    std::vector<double> latencies_ms;
    int expected = 0;
    // Summed over the stations: one baby with two events at each of 10 stations adds 10.
    int duplicates = 0;
    // Counts babies, not ids: a baby with three different ids adds 1.
    int disagreeing = 0;
};

// Holds what both runs share. Members are destroyed in reverse order, so the publishing client
// goes before the simulator and the broker.
struct Bench
{
    MosquittoFixture broker;
    SimulatorFixture sim;
    std::unique_ptr<RawMqttClient> devices;
    QString token;
    QStringList macs;

    // Callers ignore the result, because they publish the whole set again on each try of their
    // wait.
    bool publish(const QString &mac, const Json &reading)
    {
        return devices->publish(MQTTClient::data_topic(mac), QByteArray::fromStdString(reading.dump()));
    }

    // Needs the broker and simulator running, the publishing client connected, and token and macs
    // filled. The locals are declared so that the stations are destroyed before the settings they
    // were built with, and those before the temporary directory.
    Result run(int stations, const QString &branch)
    {
        Result result;
        TempEnv env;
        std::vector<std::unique_ptr<Settings>> settings;
        std::vector<std::unique_ptr<Station>> list;
        for (int i = 0; i < stations; ++i) {
            const QString dir = env.path(QStringLiteral("s%1").arg(i));
            QDir().mkpath(dir + QStringLiteral("/data"));
            // The variable belongs to the whole process, so each pass sets it anew before the
            // database path is asked for and the station is built.
            qputenv("DASHBOARD_DATA_DIR", dir.toUtf8());
            db::ensure_up_to_date(paths::get_db_path(), db::TARGET_VERSION);
            settings.push_back(std::make_unique<Settings>(dir + QStringLiteral("/config")));
            Settings &s = *settings.back();
            s.set("server_url", jsonutil::ss(sim.base_url()));
            // Far longer than the waits below, which add up to about three minutes, so a quiet
            // device does not time out in the middle of a run.
            s.set("offline_timeout_minutes", 60);
            s.set("station_name", jsonutil::ss(QStringLiteral("站%1").arg(i)));
            s.set("ward_branch", jsonutil::ss(branch));
            s.set_user_token(token, 259200);
            list.push_back(std::make_unique<Station>(s));
            list.back()->start();
        }
        const auto all = [&](const std::function<bool(Station &)> &f) {
            return std::all_of(list.begin(), list.end(), [&](const auto &st) { return f(*st); });
        };
        if (!QTest::qWaitFor([&] {
                return all([](Station &st) {
                    return st.is_ward_ready() && !st.ward_sync()->is_restoring() && st.device_hub()->device_count() == DEVICES;
                });
            }, 60000)) {
            std::fprintf(stderr, "stations not ready\n");
            return result;
        }
        // True when the condition holds for every baby at every station. A record that is not
        // there yet counts as not met, so a wait goes on.
        const auto every_record = [&](const std::function<bool(const DeviceData &)> &f) {
            return all([&](Station &st) {
                for (const QString &mac : macs) {
                    const DeviceData *r = st.device_hub()->record(mac);
                    if (!r || !f(*r))
                        return false;
                }
                return true;
            });
        };
        // The condition itself publishes: each try sends all calm readings again and gives them
        // 200 ms to arrive. A timeout here is reported, but the run goes on.
        const bool heard = QTest::qWaitFor([&] {
            for (const QString &mac : macs)
                publish(mac, CALM);
            QTest::qWait(200);
            return every_record([](const DeviceData &r) { return r.last_seen.has_value(); });
        }, 30000);
        if (!heard)
            std::fprintf(stderr, "not every device heard everywhere\n");

        // Read after the stations are ready, so start-up and restoring are not charged. The
        // fevers, the agreement on ids and the fan-out are.
        const double cpu_start = process_cpu_seconds();
        // Sends the fevers again on each try, since the first reading need not be enough to show
        // the alarm. More tries also mean more messages in the measured CPU time.
        const bool raised = QTest::qWaitFor([&] {
            for (const QString &mac : macs)
                publish(mac, FEVER);
            QTest::qWait(300);
            return every_record([](const DeviceData &r) { return r.alarm_condition(AlarmType::HIGH_TEMP).shown(); });
        }, 60000);
        // One id per baby everywhere.
        const bool agreed = QTest::qWaitFor([&] {
            // Compares each station with the first one and gives up at the first difference; the
            // next try starts again from the first baby.
            for (const QString &mac : macs) {
                const QString first = list.front()->device_hub()->record(mac)->alarm_condition(AlarmType::HIGH_TEMP).event_id;
                if (!all([&](Station &st) {
                        return st.device_hub()->record(mac)->alarm_condition(AlarmType::HIGH_TEMP).event_id == first;
                    }))
                    return false;
            }
            return true;
        }, 10000);
        if (!agreed)
            std::fprintf(stderr, "ids not agreed within 10 s\n");
        if (!raised) {
            std::fprintf(stderr, "fevers not raised everywhere\n");
            return result;
        }

        // The fan-out: one ignore per baby, taken at station (baby mod N).
        QHash<QString, qint64> sent_ns;
        // One clock stamps both the sending and the applying, so the difference is the latency.
        QElapsedTimer clock;
        clock.start();
        std::vector<QMetaObject::Connection> spies;
        for (auto &st : list) {
            spies.push_back(QObject::connect(st->ward_sync(), &WardSync::remote_action_applied,
                                             [&](const QString &, const QString &event_id, const QString &, const QString &) {
                                                 // Actions on events that were not sent by the loop
                                                 // below are left out. One sent at 4,000,000 ns and
                                                 // applied at 9,500,000 ns counts as 5.5 ms.
                                                 const auto it = sent_ns.constFind(event_id);
                                                 if (it != sent_ns.constEnd())
                                                     result.latencies_ms.push_back((clock.nsecsElapsed() - *it) / 1e6);
                                             }));
        }
        // The acting station is not counted: 10 stations give 9 * 54 = 486, and a single station
        // gives 0, so its wait below ends at once.
        result.expected = (stations - 1) * DEVICES;
        for (int j = 0; j < DEVICES; ++j) {
            Station &st = *list[static_cast<std::size_t>(j % stations)];
            const QString id = st.device_hub()->record(macs.at(j))->alarm_condition(AlarmType::HIGH_TEMP).event_id;
            // Noted before the action is taken, so a station that applies it at once already finds
            // the entry. The latency therefore includes the acting station's own handling.
            sent_ns.insert(id, clock.nsecsElapsed());
            st.device_hub()->handle_alarm(macs.at(j), AlarmCategory::TEMPERATURE, DeviceHub::AlarmChoice::IGNORE, id);
            // Gives the loop a turn after each ignore; otherwise waiting messages would be held
            // back until all of them are taken.
            QCoreApplication::processEvents();
        }
        if (!QTest::qWaitFor([&] { return static_cast<int>(result.latencies_ms.size()) >= result.expected; }, 20000))
            std::fprintf(stderr, "not every action applied within 20 s\n");
        QTest::qWait(500); // any late duplicate application shows up too
        result.cpu_s = process_cpu_seconds() - cpu_start;
        // The lambdas refer to locals of this run, and whatever is applied during the shutdown
        // must not be counted.
        for (const auto &c : spies)
            QObject::disconnect(c);

        // Duplicates: more than one high-temperature event for a baby, or
        // stations holding different ids.
        QHash<QString, QSet<QString>> ids_of;
        for (auto &st : list) {
            // The rows are read through a second, read-only connection, which sees only what has
            // been written to the database.
            st->data_manager()->flush_pending_writes();
            SQLite::Database db(st->data_manager()->db_path().toStdString(), SQLite::OPEN_READONLY);
            SQLite::Statement q(db, "SELECT mac_address, event_id FROM alarm_history WHERE alarm_type = 'high_temp'");
            QHash<QString, int> per_baby;
            while (q.executeStep()) {
                const QString mac = QString::fromStdString(q.getColumn(0).getString());
                ++per_baby[mac];
                ids_of[mac].insert(QString::fromStdString(q.getColumn(1).getString()));
            }
            // The first event is the expected one, so three rows for a baby add 2. A baby without
            // a row adds nothing.
            for (int n : std::as_const(per_baby))
                result.duplicates += n - 1;
        }
        for (const auto &ids : std::as_const(ids_of))
            result.disagreeing += ids.size() > 1 ? 1 : 0;
        for (auto &st : list)
            st->stop();
        // All stations are stopped before the first is destroyed, and their settings and
        // directories still exist here.
        list.clear();
        result.ok = true;
        return result;
    }
};

// Rounds p * (n - 1) to the nearest index of the sorted copy: 486 values at 0.99 give 480.15, so
// index 480. No values give 0.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    jsonutil::register_metatype();
    // Warnings are silenced too, so the bench reports its own trouble straight to stderr.
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.warning=false\n*.debug=false"));
    // The first argument is the number of stations, 10 without one. Text that is no number becomes
    // 0 and is raised to 2, the least that has another station to reach.
    const int stations = std::max(2, app.arguments().value(1, QStringLiteral("10")).toInt());

    Bench bench;
    if (!bench.broker.start()) {
        std::fprintf(stderr, "broker: %s\n", qPrintable(bench.broker.last_error()));
        return 1;
    }
    SimulatorOptions options;
    options.devices = DEVICES;
    options.mqtt_port = 0;
    // Hands out the address of the bench's own broker, the one the device client connects to
    // below, so stations and readings meet there.
    options.extra_args = {QStringLiteral("--client-mqtt-host"), bench.broker.host(), QStringLiteral("--client-mqtt-port"),
                          QString::number(bench.broker.port())};
    if (!bench.sim.start(options)) {
        std::fprintf(stderr, "simulator: %s\n", qPrintable(bench.sim.error_string()));
        return 1;
    }
    bench.token = bench.sim.login();
    // One spelling serves the topics, the record lookups and the alarm calls.
    for (const QString &mac : bench.sim.device_macs())
        bench.macs.append(mac.toLower());
    bench.devices = std::make_unique<RawMqttClient>(QStringLiteral("bench-ward-devices"));
    if (!bench.devices->connect_to(bench.broker.host(), bench.broker.port()))
        return 1;

    const Result one = bench.run(1, QStringLiteral("bench_one"));
    const Result many = bench.run(stations, QStringLiteral("bench_many"));
    if (!one.ok || !many.ok)
        return 1;
    const double per_one = one.cpu_s;
    // The process total is shared out evenly: 5.0 s for 10 stations is 0.5 s each, a ratio of 1.25
    // to a lone station's 0.4 s. The bench's own publishing is split among the stations here but
    // falls wholly on the single one.
    const double per_station = many.cpu_s / stations;
    std::printf("ward sync: %d stations x %d devices\n", stations, DEVICES);
    std::printf("  fan-out: %zu of %d applications, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                many.latencies_ms.size(), many.expected, percentile(many.latencies_ms, 0.5),
                percentile(many.latencies_ms, 0.99),
                many.latencies_ms.empty() ? 0.0 : *std::max_element(many.latencies_ms.begin(), many.latencies_ms.end()));
    std::printf("  duplicate events: %d, babies with differing ids: %d\n", many.duplicates, many.disagreeing);
    std::printf("  CPU per station: %.3f s (one station alone: %.3f s, ratio %.2f)\n", per_station, per_one,
                per_one > 0 ? per_station / per_one : 0.0);
    bench.sim.stop();
    bench.broker.stop();
    return 0;
}
