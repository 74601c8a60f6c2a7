#pragma once

#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <atomic>
#include <functional>
#include <optional>

// The shift hand-over report: what happened on the ward in a time window and
// what stands now. The history part is read from the database; what only the
// running dashboard knows (link state, silences, block and mute) comes in
// with the request. Times are Unix seconds; a window is [start, end).

struct ReportTimeRange
{
    double start = 0;
    double end = 0;
    double seconds() const { return end - start; }
};

namespace shift_report {

inline constexpr double DEFAULT_HOURS = 12;
inline constexpr double MAX_RANGE_SECONDS = 7 * 86400.0;
// A breathing-wave value at or below this is no breath (the pause rule's level).
inline constexpr double PAUSE_WAVE_MAX = 0.1;
// A pause is not stretched across a hole in the data longer than this.
inline constexpr double PAUSE_MAX_READING_GAP = 10.0;
// As the record's pause rule: a sensor colder than this is not worn and its
// wave is passed over, and a pause shows as 4 s at its first no-breath
// reading, so its figure is floor(4 + elapsed), the number the alarm
// threshold is compared with.
inline constexpr double PAUSE_WORN_MIN_TEMP = 34.0;
inline constexpr double PAUSE_COUNTER_START = 4.0;
// The reading counted against the device rate: every data message has one.
inline constexpr const char *COUNTED_DATA_TYPE = "wave";
// Alarm types outside the category table are counted here.
inline constexpr const char *UNKNOWN_CATEGORY = "unknown";

ReportTimeRange last_hours(double now, double hours = DEFAULT_HOURS);
// From the latest local hour:00 at or before now (the 08:00 and 20:00 shift
// changes) until now. Computed on the zone's calendar, so a window across a
// clock change is one hour shorter or longer than the wall clock suggests.
ReportTimeRange since_local_hour(double now, int hour, const QTimeZone &zone = QTimeZone::systemTimeZone());
// Null when the range is empty or longer than seven days.
std::optional<ReportTimeRange> custom_range(double start, double end);

// Every category of the category table in priority order, then "unknown".
QStringList categories();
QString category_of_alarm_type_text(const QString &alarm_type);
// Shown in the report: the messages of the category's alarm types without "警告".
QString category_label(const QString &category);
QString status_label(const QString &status);
QString action_label(const QString &action);
inline const QStringList STATUSES{QStringLiteral("new"), QStringLiteral("ignored"), QStringLiteral("pending"),
                                  QStringLiteral("resolved")};

} // namespace shift_report

struct ReportDeviceInput
{
    QString mac_address; // device key
    QString room_number;
    QString baby_name;
    bool online = false;
    // Last message of any kind; the offline time is the history's, this one
    // only stands in when the history holds nothing of the device.
    std::optional<double> last_seen;
    QMap<QString, double> silenced_until; // category -> end of its silence
};

struct ReportRequest
{
    QString db_path;
    ReportTimeRange range;
    QList<ReportDeviceInput> devices; // in room order
    bool alarm_blocked = false;
    bool sound_enabled = true;
    QString center_name;
    QString branch_name;
    double generated_at = 0; // "now" of the report
    double readings_per_second = 1.0;
    int threads = 6; // read connections used side by side
    // Read the writer's minute summaries where there are any; off reads
    // every row, as for a file kept before there were summaries.
    bool minute_summaries = true;
};

struct ReportAction
{
    double timestamp = 0;
    QString action;
    QString event_id;
    QString mac_address;
    QString category;
    QString message;
    QString station; // another station that took the action; empty: this one
};

// The action's words, with the station that took it when it was another.
QString action_text_of(const ReportAction &action);

struct ReportEvent
{
    double timestamp = 0;
    QString mac_address;
    QString alarm_type;
    QString category;
    QString message;
    QString metric_value_text;
    QString status;
    QString event_id;
    QList<ReportAction> log; // oldest first
};

struct ReportTodo
{
    double timestamp = 0;
    QString mac_address;
    QString message;
    QString metric_value_text;
    QString event_id;
};

struct ReportSilence
{
    QString mac_address;
    QString category;
    double until = 0;
};

struct ReportOffline
{
    QString mac_address;
    // When it went offline, from the history: its last sign of life (a
    // reading, or a status while it counted as online); never heard online,
    // the first status saying it is disconnected. Null when never heard.
    std::optional<double> since;
};

struct BabySummary
{
    QString mac_address;
    QString room_number;
    QString baby_name;
    QMap<QString, int> alarms_by_category;
    int alarm_total = 0;
    // The longest breathing pause as the alarm rule counts it: whole
    // seconds, floor(4 + elapsed), while the sensor was worn; the pause alarm
    // is raised when this reaches the device's threshold.
    std::optional<double> longest_pause_seconds;
    std::optional<double> temp_min;
    std::optional<double> temp_max;
    qint64 readings_received = 0;
    // At the device rate over the parts of the window the station ran.
    qint64 readings_expected = 0;
    QList<ReportAction> actions; // taken in the window, oldest first
};

struct ShiftReport
{
    bool ok = false;
    QString error;
    ReportTimeRange range;
    double generated_at = 0;
    QString center_name;
    QString branch_name;
    bool alarm_blocked = false;
    bool sound_enabled = true;
    QMap<QString, QMap<QString, int>> ward_counts; // category -> status -> events
    int alarm_total = 0;
    QList<ReportTodo> open_todos; // newest first, whenever raised
    QList<ReportSilence> silences; // running at generated_at
    QList<ReportOffline> offline;
    QList<BabySummary> babies; // in the request's order
    QList<ReportEvent> events; // raised in the window, oldest first

    int ward_count(const QString &category, const QString &status) const
    {
        return ward_counts.value(category).value(status);
    }
    const BabySummary *baby(const QString &mac_address) const;
    QString room_of(const QString &mac_address) const;
    QString baby_name_of(const QString &mac_address) const;
};

Q_DECLARE_METATYPE(ShiftReport)

// Builds the report on the calling thread (never the GUI thread) over
// read-only connections of its own, one per worker. progress gets the
// devices done and their total; cancel, when set, ends the build early with
// ok false. Never throws.
ShiftReport build_shift_report(const ReportRequest &request, const std::function<void(int, int)> &progress = {},
                               const std::atomic<bool> *cancel = nullptr);
