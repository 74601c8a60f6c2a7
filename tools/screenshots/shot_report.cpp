// The shift report window over a small ward history: eight babies, a to-do,
// a silence, an offline device, alarms blocked.
#include "shot_registry.h"

#include "core/settings.h"
#include "db/schema.h"
#include "ui/report/shift_report_window.h"
#include "utils/clock.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QTabWidget>
#include <QTemporaryDir>
#include <QUuid>

#include <cmath>

namespace {

// Writes twelve hours of readings and alarms for eight babies into a temporary SQLite file and
// opens the report on it. ward_db builds the file on its first call and returns the same path
// afterwards, so both shots and both themes share one history. The report window gets a callback
// instead of fixed data; it supplies the live side, such as names, online state and silences.
// History and live side meet only through the MAC address, which both build from the baby's index.
const char *const BABIES[] = {"陈安安", "李乐乐", "王朵朵", "张小宝", "刘甜甜", "赵一一", "孙可可", "周满满"};
// Runs parallel to MESSAGES: one index picks the type and its text, so entries have to be added or
// moved in both.
const char *const TYPES[] = {"breathing_weak", "posture_abnormal", "high_temp", "breathing_rapid", "choking"};
const char *const MESSAGES[] = {"呼吸暂停警告", "姿态警告", "高温警告", "呼吸急促警告", "呛奶/运动/呼吸异常警告"};

QString ward_db()
{
    // Static, so the directory outlives the call and every window that reads from it, and is
    // removed at process exit.
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("report_shot.db"));
    static bool made = false;
    if (made)
        return path;
    made = true;
    SQLite::Database db = db::open_database(path, true);
    // One transaction around more than 600,000 inserts; committing each row separately would make
    // the shot very slow. Nothing is kept unless commit is reached.
    SQLite::Transaction tx(db);
    db::create_schema(db);
    const double end = std::floor(clock_source::now());
    const double start = end - 12 * 3600;
    SQLite::Statement reading(db, "INSERT INTO device_data (mac_address, timestamp, data_type, value) VALUES (?, ?, ?, ?)");
    SQLite::Statement event(db, "INSERT INTO alarm_history (mac_address, timestamp, alarm_type, message, event_id,"
                                " metric_value_text, status) VALUES (?, ?, ?, ?, ?, ?, ?)");
    SQLite::Statement log(db, "INSERT INTO alarm_process_log (event_id, action, timestamp, message) VALUES (?, ?, ?, '')");
    const char *const statuses[] = {"ignored", "resolved", "new", "ignored", "pending"};
    for (int d = 0; d < 8; ++d) {
        // Two decimal digits, so baby 5 is aa:bb:cc:00:00:05. The callback in report_window must
        // format it the same way, or the report finds no history for the device.
        const std::string mac = QStringLiteral("aa:bb:cc:00:00:%1").arg(d, 2, 10, QLatin1Char('0')).toStdString();
        // One reading per second, except for baby 5 with one every two seconds.
        for (double t = start; t < end; t += d == 5 ? 2 : 1) {
            if (d == 3 && t > start + 4 * 3600 && t < start + 5 * 3600)
                continue; // an hour without data
            const double s = t - start;
            // The wave stays at 0.5 apart from a short pause that starts later and lasts longer
            // with a higher index. For baby 2 it covers s = 10801 to 10809, nine readings of 0.05.
            for (const auto &[type, value] :
                 {std::pair{"temp", 36.6 + 0.5 * std::sin(s / 1800 + d)},
                  std::pair{"wave", s > 3600 * (d + 1) && s < 3600 * (d + 1) + 8 + d ? 0.05 : 0.5}}) {
                // SQLite refuses new bindings on a statement that has been stepped until it is
                // reset.
                reading.reset();
                reading.bind(1, mac);
                reading.bind(2, t);
                reading.bind(3, type);
                reading.bind(4, value);
                reading.exec();
            }
        }
        for (int e = 0; e < d % 4 + 1; ++e) {
            const double t = start + 1800 + e * 7000 + d * 300;
            const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
            // The same index picks type and status, so each type has one fixed status. Baby 3's
            // second alarm (e = 1) gives k = 4: choking, pending, at start + 9700.
            const int k = (d + e) % 5;
            event.reset();
            event.bind(1, mac);
            event.bind(2, t);
            event.bind(3, TYPES[k]);
            event.bind(4, MESSAGES[k]);
            event.bind(5, id);
            event.bind(6, k == 2 ? "38.2°C" : "");
            event.bind(7, statuses[(d + e) % 5]);
            event.exec();
            const std::string status = statuses[(d + e) % 5];
            auto add = [&](const char *action, double at) {
                log.reset();
                log.bind(1, id);
                log.bind(2, action);
                log.bind(3, std::floor(at));
                log.exec();
            };
            // The log has to agree with the status column: a resolved alarm gets two rows, to-do
            // after 40 seconds and resolved after 900, while a new one gets none.
            if (status == "ignored")
                add("ignored", t + 40);
            if (status == "pending" || status == "resolved")
                add("added_to_todo", t + 40);
            if (status == "resolved")
                add("resolved", t + 900);
        }
    }
    tx.commit();
    return path;
}

ShiftReportWindow *report_window(ShotContext &context)
{
    const QString path = ward_db();
    // Captures the path by value because the window keeps the callback after this function has
    // returned. The clock is read inside, so the silence of 95 seconds and the last contact 25
    // minutes ago count from each call.
    auto live = [path] {
        ReportRequest request;
        request.db_path = path;
        request.center_name = QStringLiteral("悦心月子中心");
        request.branch_name = QStringLiteral("滨江店");
        request.alarm_blocked = true;
        const double now = clock_source::now();
        for (int d = 0; d < 8; ++d) {
            ReportDeviceInput device;
            device.mac_address = QStringLiteral("aa:bb:cc:00:00:%1").arg(d, 2, 10, QLatin1Char('0'));
            device.room_number = QString::number(201 + d);
            device.baby_name = QString::fromUtf8(BABIES[d]);
            device.online = d != 6;
            if (d == 6)
                device.last_seen = now - 1500;
            if (d == 2)
                device.silenced_until.insert(QStringLiteral("posture"), now + 95);
            request.devices.append(device);
        }
        return request;
    };
    auto *window = new ShiftReportWindow(live, context.theme == QLatin1String("dark"));
    window->resize(1280, 900);
    return window;
}

} // namespace

REGISTER_SHOT_WITH_SETTLE(shift_report, 1500, [](ShotContext &context) -> QWidget * { return report_window(context); })

REGISTER_SHOT_WITH_SETTLE(shift_report_babies, 1500, [](ShotContext &context) -> QWidget * {
    ShiftReportWindow *window = report_window(context);
    window->findChild<QTabWidget *>(QStringLiteral("report_tabs"))->setCurrentIndex(2);
    return window;
})
