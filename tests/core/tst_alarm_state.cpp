// Alarm state of the device record (raise, clear, message, silencing) and the
// alarm formatting vocabulary.
#include "core/settings.h"
#include "models/alarm_format.h"
#include "models/device_data.h"
#include "models/silence_settings.h"
#include "support/fake_clock.h"
#include "support/temp_env.h"

#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

// The address given to the records under test; it comes back as the first argument of
// alarm_triggered.
const QString MAC = QStringLiteral("aa:bb:cc:00:11:22");

// Dereferences the lookup without a check, so the name has to be one of the table's alarm types.
// Use it for names written in the steps, not for data that may be unknown.
AlarmType type_named(const QString &value)
{
    return *alarm_type_from_value(value);
}

// The tables name categories by the text they travel as.
AlarmCategory category_named(const QString &value)
{
    // value() throws for a name outside the table, so a mistyped category in a step stops the case
    // instead of running on with a wrong one.
    return alarm_category_from_value(value).value();
}

// Turns enum members into the text they travel as and keeps their order, so a failed comparison
// prints readable names.
template <typename Enum>
QStringList values_of(const std::vector<Enum> &members)
{
    QStringList out;
    for (Enum member : members)
        out << value_of(member);
    return out;
}

// The first alarm type of a category, raised on the record; nullopt for a
// name outside the table.
std::optional<AlarmType> raise_in(DeviceData &device, const QString &category)
{
    // Walks the types by number, which needs enumerators that run from 0 without gaps up to
    // ALARM_TYPE_COUNT. The first match wins: for a category with several types, the others are
    // not raised.
    for (int i = 0; i < ALARM_TYPE_COUNT; ++i) {
        const auto type = static_cast<AlarmType>(i);
        if (value_of(category_of(type)) == category) {
            device.trigger_alarm(type, alarm_message_of(type));
            return type;
        }
    }
    return std::nullopt;
}

// One step on the record: "+type" raises, "~type" ends the condition,
// "-type" drops it (switch off), "!category" is a nurse handling the
// category, "@seconds" lets time pass.
void apply(DeviceData &device, const QString &step)
{
    // The first character is the action and the rest its argument: "@119.5" splits into '@' and
    // 119.5. A step must not be empty, as at(0) is read unchecked.
    const QString arg = step.mid(1);
    switch (step.at(0).unicode()) {
    case '+':
        device.trigger_alarm(type_named(arg), alarm_message_of(type_named(arg)));
        break;
    case '~':
        device.clear_alarm(type_named(arg));
        break;
    case '-':
        device.drop_alarm(type_named(arg));
        break;
    case '!':
        device.silence_alarm_by_type(category_named(arg));
        break;
    case '@':
        // Moves the clock that the running case has faked, without needing its FakeClock object as
        // a parameter.
        clock_source::advance(arg.toDouble());
        break;
    default:
        // QFAIL returns from apply() alone; the case is marked as failed but its loop goes on with
        // the next step.
        QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
    }
}

} // namespace

// Drives a DeviceData record by raising, ending, dropping and handling alarms under a fake clock,
// then reads back what it shows, what it lets sound and what it announces. An alarm that ends
// before it is handled stays as latched; one that was handled leaves when it ends. Handling a
// category pauses the sound of what still holds, with a duration from a settings store or a
// default, and acknowledges what is latched. Pauses end by time alone, so cases advance the clock
// and call run_deadlines() where the announcement matters. The later cases cover the alarm line
// and the text tables, which need little or no record state.
class TestAlarmState : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { jsonutil::register_metatype(); }

    // A second passes after each step, so a later raise is a younger alarm.
    void message_by_priority_data()
    {
        // Both lists have the same length; entry i of the messages is what the record shows right
        // after step i.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("messages"); // alarm_message after each step
        // The medium fever is older, yet the high breathing alarm takes the line as soon as it is
        // raised. Once that is dropped the fever is named again without a new raise.
        QTest::newRow("a high alarm outranks an older medium one")
            << QStringList{"+high_temp", "+breathing_weak", "-breathing_weak", "-high_temp"}
            << QStringList{"高温警告", "呼吸暂停警告", "高温警告", ""};
        // Three medium alarms: the posture one was first and keeps the line while two younger ones
        // arrive. As the older ones go, the line passes to the next in age.
        QTest::newRow("the oldest first within a priority")
            << QStringList{"+posture_abnormal", "+high_temp", "+breathing_rapid", "-posture_abnormal", "-high_temp"}
            << QStringList{"姿态警告", "姿态警告", "姿态警告", "高温警告", "呼吸急促警告"};
        // device_offline was raised one step before low_temp and is of the same priority, so it
        // holds the line. choking displaces it while it lasts, and battery_low comes up when
        // nothing else is left.
        QTest::newRow("a technical medium alarm ranks with a baby's, low last")
            << QStringList{"+battery_low", "+device_offline", "+low_temp", "+choking", "-choking", "-device_offline",
                           "-low_temp"}
            << QStringList{"电量低", "设备离线", "设备离线", "呛奶/运动/呼吸异常警告", "设备离线", "低温/脱落警告",
                           "电量低"};
        // Both conditions end with "~" and still hold their text. Handling breathing_pause
        // acknowledges the first and uncovers the fever; handling temperature empties the line.
        QTest::newRow("an ended alarm stays named until acknowledged")
            << QStringList{"+high_temp", "~high_temp", "+breathing_weak", "~breathing_weak", "!breathing_pause",
                           "!temperature"}
            << QStringList{"高温警告", "高温警告", "呼吸暂停警告", "呼吸暂停警告", "高温警告", ""};
        QTest::newRow("dropping what is not shown") << QStringList{"+posture_abnormal", "-high_temp"}
                                                    << QStringList{"姿态警告", "姿态警告"};
    }

    void message_by_priority()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, messages);
        FakeClock clock;
        DeviceData device(MAC);
        for (int i = 0; i < steps.size(); ++i) {
            apply(device, steps[i]);
            QCOMPARE(device.alarm_message, messages[i]);
            // Advances after the check, so two raises do not share a time. With equal times the
            // table's order would decide instead of the age.
            clock.advance(1);
        }
    }

    // All raised at one instant: priority, then unhandled before handled,
    // then the table's order.
    void shown_alarms_order_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("order");
        // Raised from the least urgent to the most urgent, so an order that simply followed the
        // raises would come out reversed.
        QTest::newRow("one instant: the table's order")
            << QStringList{"+battery_low", "+device_offline", "+sensor_unworn", "+high_temp", "+posture_abnormal",
                           "+choking", "+breathing_weak"}
            << QStringList{"breathing_weak", "choking", "posture_abnormal", "high_temp", "sensor_unworn",
                           "device_offline", "battery_low"};
        // Without the nurse's step breathing_weak would lead, as in the row above; handling it
        // moves it behind choking, which has the same priority.
        QTest::newRow("a handled one after the unhandled of its priority")
            << QStringList{"+breathing_weak", "+choking", "!breathing_pause"}
            << QStringList{"choking", "breathing_weak"};
        // Priority is compared before the handled state, so handling cannot push a high alarm
        // below a medium one.
        QTest::newRow("a handled high one still before a medium one")
            << QStringList{"+high_temp", "+breathing_weak", "!breathing_pause"}
            << QStringList{"breathing_weak", "high_temp"};
        // choking has ended but nobody has acknowledged it, so it still goes ahead of the handled
        // breathing alarm.
        QTest::newRow("a latched one counts as unhandled")
            << QStringList{"+breathing_weak", "+choking", "!breathing_pause", "~choking"}
            << QStringList{"choking", "breathing_weak"};
        // The opposite of latching: a handled alarm has been seen, so the end of its condition
        // removes it at once.
        QTest::newRow("a handled one that ends is gone")
            << QStringList{"+breathing_weak", "+choking", "!breathing_pause", "~breathing_weak"}
            << QStringList{"choking"};
        QTest::newRow("a latched one handled is gone")
            << QStringList{"+high_temp", "~high_temp", "!temperature"} << QStringList{};
    }

    void shown_alarms_order()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, order);
        FakeClock clock;
        DeviceData device(MAC);
        for (const QString &step : steps)
            apply(device, step);
        // The list decides the order and current_alarms holds the same alarms, so the sizes must
        // agree, and top_alarm() has to be the first of the list or empty with it.
        QCOMPARE(values_of(device.shown_alarms()), order);
        QCOMPARE(device.current_alarms.size(), order.size());
        if (order.isEmpty())
            QVERIFY(!device.top_alarm());
        else
            QCOMPARE(value_of(*device.top_alarm()), order.first());
    }

    void message_for_category()
    {
        DeviceData device(MAC);
        // Nothing is raised yet. Temperature, which covers both a high and a low alarm, answers
        // with an empty text, while the breathing pause category already has its fixed one.
        QCOMPARE(device.message_for_category(AlarmCategory::TEMPERATURE), QString());
        QCOMPARE(device.message_for_category(AlarmCategory::BREATHING_PAUSE), QStringLiteral("呼吸暂停警告"));
        QVERIFY(!alarm_category_from_value(u"nonsense")); // no such category reaches the record
        device.trigger_alarm(AlarmType::LOW_TEMP, QStringLiteral("低温/脱落警告"));
        device.trigger_alarm(AlarmType::HIGH_TEMP, QStringLiteral("高温警告"));
        // Both temperature alarms are held; the high one supplies the text although the low one
        // was raised first.
        QCOMPARE(device.message_for_category(AlarmCategory::TEMPERATURE), QStringLiteral("高温警告"));
        device.trigger_alarm(AlarmType::BREATHING_RAPID, QStringLiteral("呼吸急促警告"));
        QStringList categories = values_of(device.get_categories_from_current_alarms());
        // Sorted before comparing, as the order is not what this checks. The two temperature
        // alarms must yield their category once.
        categories.sort();
        QCOMPARE(categories, QStringList({"rapid_breathing", "temperature"}));
        QVERIFY(device.category_has_active_alarm(AlarmCategory::TEMPERATURE));
        QVERIFY(!device.category_has_active_alarm(AlarmCategory::POSTURE));
        // The list of categories is fixed and does not depend on what is raised on this record.
        QCOMPARE(values_of(DeviceData::alarm_priority_categories()),
                 QStringList({"breathing_pause", "choking", "posture", "rapid_breathing", "intense_activity",
                              "temperature", "technical"}));
    }

    void raise_only_when_new()
    {
        FakeClock clock;
        DeviceData device(MAC);
        // Gives the record a full set of readings first, because the history entry checked below
        // copies them at the moment of the raise.
        device.process_data_message(Json{{"pos", "POS_LEFT"}, {"temp", 36.7}, {"rr", 33}, {"wave", 0.4}});
        QSignalSpy raises(&device, &DeviceData::alarm_triggered);
        device.trigger_alarm(AlarmType::POSTURE_ABNORMAL, QStringLiteral("姿态警告"));
        // A second trigger while the alarm is active is the same episode: no signal and no further
        // history entry.
        device.trigger_alarm(AlarmType::POSTURE_ABNORMAL, QStringLiteral("姿态警告"));
        QCOMPARE(raises.count(), 1);
        // The signal carries the address, the alarm type as text and the message, in that order.
        QCOMPARE(raises.at(0), QList<QVariant>({MAC, QStringLiteral("posture_abnormal"), QStringLiteral("姿态警告")}));
        QCOMPARE(device.alarm_history.size(), 1u);
        const AlarmEntry &entry = device.alarm_history.back();
        QCOMPARE(entry.timestamp, clock.now());
        QCOMPARE(entry.posture, PostureType::POS_LEFT);
        QCOMPARE(entry.temperature, 36.7);
        QCOMPARE(entry.breathing_rate, 33);
        QCOMPARE(entry.breathing_wave, 0.4);

        // Ended: shown until acknowledged; a new episode replaces it.
        device.clear_alarm(AlarmType::POSTURE_ABNORMAL);
        QVERIFY(device.current_alarms.contains(AlarmType::POSTURE_ABNORMAL));
        // Latched means ended but not acknowledged. The end is stamped with the time of
        // clear_alarm() and counts as no new raise.
        QVERIFY(device.alarm_condition(AlarmType::POSTURE_ABNORMAL).latched);
        QCOMPARE(device.alarm_condition(AlarmType::POSTURE_ABNORMAL).ended, clock.now());
        QCOMPARE(raises.count(), 1);
        // Without the gap, the start of the new episode could not be told from the end of the old
        // one.
        clock.advance(7);
        device.trigger_alarm(AlarmType::POSTURE_ABNORMAL, QStringLiteral("姿态警告"));
        QCOMPARE(raises.count(), 2);
        QCOMPARE(device.alarm_history.size(), 2u);
        const AlarmCondition &again = device.alarm_condition(AlarmType::POSTURE_ABNORMAL);
        // A new raise starts the condition afresh: active again, with the latched mark gone and
        // its own start time.
        QVERIFY(again.active && !again.latched && !again.handled);
        QCOMPARE(again.since, clock.now());

        // The station's block hides nothing from the record: raised, shown, logged.
        device.clear_all_alarms();
        device.alarm_blocked = true;
        device.trigger_alarm(AlarmType::HIGH_TEMP, QStringLiteral("高温警告"));
        QCOMPARE(raises.count(), 3);
        QCOMPARE(device.current_alarms.values(), QStringList{"high_temp"});
        QCOMPARE(device.alarm_message, QStringLiteral("高温警告"));
        QCOMPARE(device.alarm_history.size(), 3u);
    }

    void alarm_history_keeps_600()
    {
        FakeClock clock;
        DeviceData device(MAC);
        for (int i = 0; i < 700; ++i) {
            // Numbers the entries: the temperature is copied into the history, so each entry can
            // be recognised by its loop index.
            device.temperature = i;
            device.trigger_alarm(AlarmType::HIGH_TEMP, QStringLiteral("高温警告"));
            // The alarm has to end between raises, since a trigger while it is active adds nothing
            // to the history.
            device.clear_alarm(AlarmType::HIGH_TEMP);
        }
        QCOMPARE(device.alarm_history.size(), 600u);
        // Of 700 entries the oldest 100, numbered 0 to 99, have been dropped; 100 is now the front
        // and 699 the back.
        QCOMPARE(device.alarm_history.front().temperature, 100.0);
        QCOMPARE(device.alarm_history.back().temperature, 699.0);
    }

    void silence_minutes_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<bool>("with_store");
        // Holds JSON text, so a row can store a number, a word or null. An empty text leaves the
        // key unset, which is not the same as storing null.
        QTest::addColumn<QString>("stored"); // JSON text set under the category's key; empty: not set
        QTest::addColumn<double>("seconds");
        // The store counts in minutes and the record in seconds: 5 * 60 = 300.
        QTest::newRow("temperature from the store") << "temperature" << true << "5" << 300.0;
        QTest::newRow("fraction of a minute") << "posture" << true << "0.5" << 30.0;
        // With nothing set, rapid breathing gets 20 minutes, where the other fallback rows here
        // get 2. The next row expects the same without a store.
        QTest::newRow("store defaults") << "rapid_breathing" << true << "" << 1200.0;
        QTest::newRow("no store: rapid breathing") << "rapid_breathing" << false << "" << 1200.0;
        QTest::newRow("no store: breathing pause") << "breathing_pause" << false << "" << 120.0;
        QTest::newRow("stored null") << "choking" << true << "null" << 120.0;
        QTest::newRow("stored word") << "intense_activity" << true << R"("long")" << 120.0;
        QTest::newRow("unknown category") << "unknown" << true << "" << 120.0;
    }

    void silence_minutes()
    {
        QFETCH(QString, category);
        QFETCH(bool, with_store);
        QFETCH(QString, stored);
        QFETCH(double, seconds);
        FakeClock clock;
        TempEnv env;
        Settings settings(env.config_dir());
        // The key is built from the category's text, for example silence_temperature_minutes.
        if (!stored.isEmpty())
            settings.set("silence_" + category.toStdString() + "_minutes", Json::parse(stored.toStdString()));
        DeviceData device(MAC, Json::object(), with_store ? &settings : nullptr);
        const std::optional<AlarmCategory> known = alarm_category_from_value(category);
        // The row for an unknown name ends here; the checks below need a real category.
        if (!known) {
            // A name outside the table is no category: nothing of it to raise or to silence.
            QVERIFY(!raise_in(device, category));
            QVERIFY(device.current_alarms.empty());
            return;
        }
        QCOMPARE(device.silence_minutes_for(*known), seconds / 60.0);
        const std::optional<AlarmType> type = raise_in(device, category);
        QVERIFY(type);
        // The list names what was handled. The alarm still holds, so it is paused and not
        // acknowledged.
        const std::vector<HandledAlarm> handled = device.silence_alarm_by_type(*known);
        QCOMPARE(handled.size(), 1u);
        QCOMPARE(handled.front().type, *type);
        QVERIFY(!handled.front().acknowledged);
        QCOMPARE(*device.silenced_until(*known), clock.now() + seconds);
        // The end of the pause is kept on two clocks: silenced_until() answers in wall time and
        // next_deadline() in steady time. Both must lie the same distance ahead.
        QCOMPARE(*device.next_deadline(), clock.steady() + seconds);
        QVERIFY(device.is_alarm_silenced(*known));
        QVERIFY(device.is_alarm_silenced());
        QVERIFY(device.current_alarms.contains(*type)); // paused, not gone
        clock.advance(seconds - 0.5);
        QVERIFY(device.is_alarm_silenced(*known));
        // Brings the clock to the exact end, which already counts as over: half a second earlier
        // the pause was still in force.
        clock.advance(0.5);
        QVERIFY(!device.is_alarm_silenced(*known));
        QVERIFY(!device.is_alarm_silenced());
        // The sound is due again from the time alone, without a call to run_deadlines().
        QVERIFY(device.alarm_wants_sound(*type));
    }

    // A hand-edited config.json cannot silence longer than the settings
    // dialog's longest choice; no duration at all falls back to the default.
    void silence_minutes_bounded_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("stored"); // JSON text under the category's key
        QTest::addColumn<double>("seconds");
        // Zero is treated as no duration and not as a pause of no length, so the default of 2
        // minutes applies.
        QTest::newRow("zero") << "temperature" << "0" << 120.0;
        QTest::newRow("zero, rapid breathing default") << "rapid_breathing" << "0" << 1200.0;
        QTest::newRow("negative") << "posture" << "-5" << 120.0;
        // The longest allowed value passes unchanged: 60 * 60 = 3600 seconds. The next row, half a
        // minute longer, is cut back to it.
        QTest::newRow("largest choice") << "breathing_pause" << "60" << 3600.0;
        QTest::newRow("just above it") << "choking" << "60.5" << 3600.0;
        // 100000 minutes are 100000 / 1440 = 69.4 days, cut to one hour.
        QTest::newRow("69 days") << "temperature" << "100000" << 3600.0;
        // A number written as text is read as a number and then capped like one; a word that is no
        // number takes the default.
        QTest::newRow("above it as text") << "intense_activity" << R"("100000")" << 3600.0;
        QTest::newRow("not a number") << "rapid_breathing" << R"("forever")" << 1200.0;
        // An object is not searched for a number inside it; the category's default applies.
        QTest::newRow("an object") << "posture" << R"({"minutes": 100000})" << 120.0;
    }

    void silence_minutes_bounded()
    {
        QFETCH(QString, category);
        QFETCH(QString, stored);
        QFETCH(double, seconds);
        FakeClock clock;
        TempEnv env;
        Settings settings(env.config_dir());
        settings.set("silence_" + category.toStdString() + "_minutes", Json::parse(stored.toStdString()));
        DeviceData device(MAC, Json::object(), &settings);
        const AlarmCategory known = category_named(category);
        QCOMPARE(device.silence_minutes_for(known), seconds / 60.0);
        QVERIFY(raise_in(device, category));
        device.silence_alarm_by_type(known);
        // Checks the pause itself and not just the answer of silence_minutes_for(), so the limit
        // must hold in the path that sets the end time.
        QCOMPARE(*device.silenced_until(known), clock.now() + seconds);
        QVERIFY(device.is_alarm_silenced(known));
        clock.advance(seconds);
        QVERIFY(!device.is_alarm_silenced(known));
    }

    // The record asks for the minutes of the category it silences, through
    // whatever store it was handed; nothing stored falls back to the table.
    void silence_minutes_through_any_store()
    {
        struct PerCategory final : SilenceSettings
        {
            // Mutable, because the interface asks through a const method and the stub has to
            // record the question there.
            mutable QList<AlarmCategory> asked;
            std::optional<double> silence_minutes(AlarmCategory category) const override
            {
                asked.append(category);
                // One category without a value shows that the record falls back to the table when
                // the store has nothing to say.
                if (category == AlarmCategory::CHOKING)
                    return std::nullopt;
                // A different number for each category, so asking for the wrong one would give a
                // visibly wrong pause: 10 minutes for the first member, 20 for the second and so
                // on.
                return 10.0 * (static_cast<int>(category) + 1);
            }
        } store;
        FakeClock clock;
        DeviceData device(MAC, Json::object(), &store);
        // The clock stands still through the loop, so the pauses are all measured from the same
        // moment while the earlier ones are still running.
        for (const AlarmCategoryInfo &info : ALARM_CATEGORIES) {
            const QString name = info.value.toString();
            QCOMPARE(QString::fromLatin1(info.silence_setting), QStringLiteral("silence_%1_minutes").arg(name));
            QVERIFY(raise_in(device, name));
            device.silence_alarm_by_type(info.member);
            // The seventh category's 70 minutes meet the cap.
            const double minutes = info.member == AlarmCategory::CHOKING
                                       ? info.default_silence_minutes
                                       : std::min(10.0 * (static_cast<int>(info.member) + 1),
                                                  static_cast<double>(MAX_SILENCE_MINUTES));
            QCOMPARE(*device.silenced_until(info.member), clock.now() + minutes * 60.0);
            // The last question must be about the category just silenced; together with the total
            // after the loop this also shows that each silencing asks once.
            QCOMPARE(store.asked.last(), info.member);
        }
        QCOMPARE(store.asked.size(), ALARM_CATEGORY_COUNT);
        QCOMPARE(values_of(DeviceData::alarm_priority_categories()),
                 (QStringList{"breathing_pause", "choking", "posture", "rapid_breathing", "intense_activity",
                              "temperature", "technical"}));
    }

    // Handling a category pauses the sound of what holds and acknowledges
    // what ended; other categories are left as they were.
    void handling_pauses_what_holds_and_acknowledges_what_ended()
    {
        FakeClock clock;
        TempEnv env;
        Settings settings(env.config_dir());
        settings.set("silence_temperature_minutes", 3);
        DeviceData device(MAC, Json::object(), &settings);
        device.update_alarm_settings(Json{{"low_temp_alarm_enabled", true}});
        // Raised and ended before anyone handles it, so this one is latched and can only be
        // acknowledged.
        device.trigger_alarm(AlarmType::LOW_TEMP, QStringLiteral("低温/脱落警告"));
        device.set_event_id(AlarmType::LOW_TEMP, QStringLiteral("e-low"));
        device.clear_alarm(AlarmType::LOW_TEMP);
        // These fever readings raise the high alarm the way a device would, without a direct
        // trigger, so the same category now has one alarm that holds and one that has ended.
        for (int i = 0; i < 3; ++i)
            device.process_data_message(Json{{"temp", 38.8}});
        device.set_event_id(AlarmType::HIGH_TEMP, QStringLiteral("e-high"));
        device.trigger_alarm(AlarmType::BREATHING_WEAK, QStringLiteral("呼吸暂停警告"));
        // The spy starts after the setup, so its count covers what handling and the later readings
        // cause.
        QSignalSpy raises(&device, &DeviceData::alarm_triggered);

        const std::vector<HandledAlarm> handled = device.silence_alarm_by_type(AlarmCategory::TEMPERATURE);
        QCOMPARE(handled.size(), 2u);
        // The list puts the alarm that holds before the one that ended, although the low one is
        // older.
        QCOMPARE(handled[0].type, AlarmType::HIGH_TEMP);
        // The event ids come back with the list because an acknowledged alarm has left the record,
        // and its id could not be read there afterwards.
        QCOMPARE(handled[0].event_id, QStringLiteral("e-high"));
        QVERIFY(!handled[0].acknowledged);
        QCOMPARE(handled[1].type, AlarmType::LOW_TEMP);
        QCOMPARE(handled[1].event_id, QStringLiteral("e-low"));
        QVERIFY(handled[1].acknowledged);

        // The acknowledged low alarm is gone, the paused high one remains, and the breathing alarm
        // of another category is unchanged.
        QCOMPARE(device.current_alarms.values(), (QStringList{"high_temp", "breathing_weak"}));
        QVERIFY(device.is_alarm_paused(AlarmType::HIGH_TEMP));
        QVERIFY(!device.alarm_wants_sound(AlarmType::HIGH_TEMP));
        QVERIFY(device.alarm_wants_sound(AlarmType::BREATHING_WEAK));
        QVERIFY(!device.is_alarm_silenced(AlarmCategory::BREATHING_PAUSE));
        // A pause keeps the episode and so its event id. The end of it is 3 stored minutes ahead,
        // 180 seconds.
        QCOMPARE(device.alarm_condition(AlarmType::HIGH_TEMP).event_id, QStringLiteral("e-high"));
        QCOMPARE(device.alarm_condition(AlarmType::HIGH_TEMP).paused_until, clock.now() + 180);
        QCOMPARE(device.alarm_message, QStringLiteral("呼吸暂停警告"));

        // The fever goes on: the same episode, no new raise.
        for (int i = 0; i < 5; ++i)
            device.process_data_message(Json{{"temp", 38.8}});
        QCOMPARE(raises.count(), 0);
    }

    // What the fever does while its sound is paused, and what the end of
    // the pause finds. Default temperature pause: two minutes.
    void pause_end_data()
    {
        // Picks the readings sent while the pause runs: more fever, one normal reading, or a
        // normal one followed by fever again.
        QTest::addColumn<QString>("during");  // holds, ends, returns
        QTest::addColumn<bool>("ends_after"); // a normal reading after the pause
        QTest::addColumn<bool>("shown");
        QTest::addColumn<bool>("latched");
        QTest::addColumn<int>("raises");
        QTest::addColumn<bool>("heard");
        QTest::addColumn<QStringList>("changes"); // alarm_state_changed, in order
        // The condition was handled once, but at the end of the pause it counts as unhandled again
        // and wants sound.
        QTest::newRow("holds: heard again at the end")
            << "holds" << false << true << false << 1 << true << QStringList{"pause_ended"};
        // The handling expired with the pause, so a fever that ends afterwards latches like one
        // nobody has seen.
        QTest::newRow("holds, then ends unhandled: latches")
            << "holds" << true << true << true << 1 << true << QStringList{"pause_ended", "latched"};
        // It ended while still handled, so it leaves without latching; the later end of the pause
        // has nothing to announce.
        QTest::newRow("ends during the pause: gone")
            << "ends" << false << false << false << 1 << false << QStringList{"ended"};
        // The first episode ended during the pause and took the pause with it. The second is
        // raised unhandled and does not inherit the silence, hence two raises.
        QTest::newRow("comes back during the pause: a new alarm, heard at once")
            << "returns" << false << true << false << 2 << true << QStringList{"ended"};
        QTest::newRow("the new one ends unhandled: latches")
            << "returns" << true << true << true << 2 << true << QStringList{"ended", "latched"};
    }

    void pause_end()
    {
        QFETCH(QString, during);
        QFETCH(bool, ends_after);
        QFETCH(bool, shown);
        QFETCH(bool, latched);
        QFETCH(int, raises);
        QFETCH(bool, heard);
        QFETCH(QStringList, changes);
        FakeClock clock;
        DeviceData device(MAC);
        // Both spies are in place before the first fever reading, so the raise that starts the
        // case is part of the expected counts.
        QSignalSpy raised(&device, &DeviceData::alarm_triggered);
        QSignalSpy changed(&device, &DeviceData::alarm_state_changed);
        const Json fever{{"temp", 38.8}}, normal{{"temp", 36.6}};
        for (int i = 0; i < 3; ++i)
            device.process_data_message(fever);
        device.silence_alarm_by_type(AlarmCategory::TEMPERATURE);
        // Taken in steady time, the clock that run_deadlines() is given.
        const double pause_end = *device.alarm_condition(AlarmType::HIGH_TEMP).paused_until_steady;
        QCOMPARE(pause_end, clock.steady() + 120);

        clock.advance(10);
        if (during == u"ends" || during == u"returns")
            device.process_data_message(normal);
        // The normal reading falls 10 seconds into the pause and the fever readings at 20, 30 and
        // 40, so the new episode begins well inside the old 120 seconds.
        if (during == u"returns") {
            for (int i = 0; i < 3; ++i) {
                clock.advance(10);
                device.process_data_message(fever);
            }
            QVERIFY(!device.is_alarm_paused(AlarmType::HIGH_TEMP)); // heard while the old pause runs
        } else if (during == u"holds") {
            device.process_data_message(fever);
            // Just before the end: still paused, nothing due.
            clock.advance(pause_end - clock.steady() - 0.001);
            QVERIFY(!device.run_deadlines(clock.steady()));
            QVERIFY(device.is_alarm_paused(AlarmType::HIGH_TEMP));
        }
        // Goes to the exact end in every row: the remaining millisecond when the fever held, a
        // longer stretch in the others.
        clock.advance(pause_end - clock.steady());
        device.run_deadlines(clock.steady());
        if (ends_after)
            device.process_data_message(normal);

        QCOMPARE(device.current_alarms.contains(AlarmType::HIGH_TEMP), shown);
        // Also read in the row where the alarm is gone; its condition must then be back to neither
        // latched nor handled.
        QCOMPARE(device.alarm_condition(AlarmType::HIGH_TEMP).latched, latched);
        QCOMPARE(device.alarm_condition(AlarmType::HIGH_TEMP).handled, false);
        QCOMPARE(device.alarm_wants_sound(AlarmType::HIGH_TEMP), heard);
        QCOMPARE(raised.count(), raises);
        QStringList seen;
        // The third argument of alarm_state_changed names the change; the first two are not
        // compared here.
        for (const QList<QVariant> &args : changed)
            seen << args.at(2).toString();
        QCOMPARE(seen, changes);
        QVERIFY(!device.next_deadline()); // no pause left to end
    }

    // The page keys' pause of everything shown: nothing leaves the screen.
    void global_silence()
    {
        FakeClock clock;
        DeviceData device(MAC);
        device.trigger_alarm(AlarmType::POSTURE_ABNORMAL, QStringLiteral("姿态警告"));
        device.trigger_alarm(AlarmType::HIGH_TEMP, QStringLiteral("高温警告"));
        QSignalSpy status(&device, &DeviceData::status_updated);
        device.silence_alarms();
        // The set is listed in an order of its own: posture was raised first, and the line below
        // names it as the oldest of the two.
        QCOMPARE(device.current_alarms.values(), (QStringList{"high_temp", "posture_abnormal"}));
        QCOMPARE(device.alarm_message, QStringLiteral("姿态警告"));
        // Pausing the sound changes nothing that is displayed, so no status update may go out.
        QCOMPARE(status.count(), 0);
        for (const AlarmCategory category : DeviceData::alarm_priority_categories()) {
            // The pause is kept by category, and just the two with an alarm shown get one. Without
            // an argument it lasts 15 seconds.
            if (category == AlarmCategory::TEMPERATURE || category == AlarmCategory::POSTURE)
                QCOMPARE(*device.silenced_until(category), clock.now() + 15);
            else
                QVERIFY(!device.silenced_until(category)); // nothing shown to pause
        }
        clock.advance(14.9);
        QVERIFY(device.is_alarm_silenced());
        clock.advance(0.1);
        QVERIFY(!device.is_alarm_silenced());

        // The argument is in seconds, unlike the stored settings. The first pause has run out, so
        // this begins a new one at the present time.
        device.silence_alarms(60);
        QCOMPARE(*device.silenced_until(AlarmCategory::TEMPERATURE), clock.now() + 60);
    }

    // The line that names a baby's alarm on the card and in the notices.
    // Steps as in message_by_priority; the clock starts at 14:02:09 local.
    void alarm_line_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("type"); // empty: none
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<bool>("latched");
        QTest::addColumn<int>("others");
        QTest::newRow("nothing shown") << QStringList{} << "" << "" << false << false << 0;
        QTest::newRow("holding") << QStringList{"+breathing_weak"} << "breathing_weak" << "呼吸暂停警告" << false
                                 << false << 0;
        // 120 - 32 = 88 seconds are left, shown as 1:28. The paused text replaces the warning
        // suffix with the state and the time.
        QTest::newRow("paused, 32 s into two minutes")
            << QStringList{"+breathing_weak", "!breathing_pause", "@32"} << "breathing_weak" << "呼吸暂停 已静音 1:28"
            << true << false << 0;
        // Half a second remains and is rounded up, so the line does not show 0:00 while the pause
        // is still in force.
        QTest::newRow("paused, a fraction of a second left counts as one")
            << QStringList{"+breathing_weak", "!breathing_pause", "@119.5"} << "breathing_weak"
            << "呼吸暂停 已静音 0:01" << true << false << 0;
        // The clock starts at 14:02:09 and the fever ends 5 seconds later, so the line says
        // 14:02:14. The 60 seconds after that must not change it.
        QTest::newRow("ended by itself, at the time it ended")
            << QStringList{"+high_temp", "@5", "~high_temp", "@60"} << "high_temp" << "高温 已恢复 14:02:14" << false
            << true << 0;
        // Three alarms are shown; the leading one is named and the other two are counted as +2.
        QTest::newRow("the most urgent with the count of the others")
            << QStringList{"+battery_low", "+high_temp", "+breathing_weak"} << "breathing_weak" << "呼吸暂停警告 +2"
            << false << false << 2;
        // The paused high alarm keeps the line over a medium one that sounds. 120 - 60 leaves
        // 1:00, and the count follows the time.
        QTest::newRow("a paused high one with a medium one")
            << QStringList{"+high_temp", "+breathing_weak", "!breathing_pause", "@60"} << "breathing_weak"
            << "呼吸暂停 已静音 1:00 +1" << true << false << 1;
        QTest::newRow("a technical one without the suffix") << QStringList{"+device_offline"} << "device_offline"
                                                            << "设备离线" << false << false << 0;
    }

    void alarm_line()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, type);
        QFETCH(QString, text);
        QFETCH(bool, paused);
        QFETCH(bool, latched);
        QFETCH(int, others);
        // Built from a local date and time, so the clock text in the expected lines holds in
        // whatever time zone the test runs.
        FakeClock clock(static_cast<double>(QDateTime(QDate(2025, 12, 4), QTime(14, 2, 9)).toSecsSinceEpoch()));
        DeviceData device(MAC);
        for (const QString &step : steps)
            apply(device, step);
        const AlarmLine line = alarm_line_of(device);
        QCOMPARE(line.type ? value_of(*line.type) : QString(), type);
        QCOMPARE(line.text, text);
        QCOMPARE(line.paused, paused);
        QCOMPARE(line.latched, latched);
        QCOMPARE(line.others, others);
        // Without an alarm there is no type to derive a priority from, so that field is left
        // unchecked.
        if (line.type)
            QCOMPARE(line.priority, priority_of(*line.type));
    }

    void clear_all_alarms_announces()
    {
        DeviceData device(MAC);
        device.trigger_alarm(AlarmType::BREATHING_RAPID, QStringLiteral("呼吸急促警告"));
        // Created after the raise, so the one update counted below comes from the clearing.
        QSignalSpy status(&device, &DeviceData::status_updated);
        device.clear_all_alarms();
        QVERIFY(device.current_alarms.empty());
        QVERIFY(device.alarm_message.isEmpty());
        QCOMPARE(status.count(), 1);
        // The record has been given no reading in this case, so the status it announces is
        // offline.
        QCOMPARE(status.at(0).at(1).toString(), QStringLiteral("offline"));
    }

    void category_from_message_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("category");
        QTest::newRow("posture") << "姿态警告" << "posture";
        QTest::newRow("pause") << "呼吸暂停警告" << "breathing_pause";
        QTest::newRow("high") << "高温警告" << "temperature";
        QTest::newRow("low") << "低温/脱落警告" << "temperature";
        QTest::newRow("rapid") << "呼吸急促警告" << "rapid_breathing";
        QTest::newRow("choking") << "呛奶/运动/呼吸异常警告" << "choking";
        QTest::newRow("activity") << "激烈活动/睡醒警告" << "intense_activity";
        // The message is searched for the known text, so a room number in front and a value behind
        // it do not matter.
        QTest::newRow("inside a longer text") << "301房 高温警告 (38.5°C)" << "temperature";
        // The order of the tests decides and not the position in the text: posture wins although
        // the breathing pause comes first here and ranks higher as an alarm.
        QTest::newRow("posture is tested first") << "呼吸暂停警告, 姿态警告" << "posture";
        QTest::newRow("offline") << "设备离线" << "technical";
        QTest::newRow("sensor off") << "传感器未佩戴" << "technical";
        QTest::newRow("battery") << "电量低" << "technical";
        // The technical texts are tried after those of the baby, so the low battery at the front
        // does not claim the message.
        QTest::newRow("a baby's alarm before a technical one") << "电量低, 高温警告" << "temperature";
        QTest::newRow("other") << "设备报警" << "unknown";
        QTest::newRow("empty") << "" << "unknown";
    }

    void category_from_message()
    {
        QFETCH(QString, message);
        QFETCH(QString, category);
        const std::optional<AlarmCategory> found = DeviceData::get_alarm_category_from_message(message);
        // No match gives an empty optional; the table writes that as unknown.
        QCOMPARE(found ? value_of(*found) : QStringLiteral("unknown"), category);
    }

    void category_of_alarm_type_table_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("category");
        QTest::newRow("posture_abnormal") << "posture_abnormal" << "posture";
        QTest::newRow("breathing_weak") << "breathing_weak" << "breathing_pause";
        QTest::newRow("breathing_rapid") << "breathing_rapid" << "rapid_breathing";
        QTest::newRow("high_temp") << "high_temp" << "temperature";
        QTest::newRow("low_temp") << "low_temp" << "temperature";
        QTest::newRow("choking") << "choking" << "choking";
        QTest::newRow("intense_activity") << "intense_activity" << "intense_activity";
        QTest::newRow("device_offline") << "device_offline" << "technical";
        QTest::newRow("sensor_unworn") << "sensor_unworn" << "technical";
        QTest::newRow("battery_low") << "battery_low" << "technical";
        // temperature is the name of a category. Passed where a type is expected, it must not be
        // taken for its own category.
        QTest::newRow("a category is not a type") << "temperature" << "unknown";
        QTest::newRow("case matters") << "HIGH_TEMP" << "unknown";
        QTest::newRow("empty") << "" << "unknown";
    }

    void category_of_alarm_type_table()
    {
        QFETCH(QString, type);
        QFETCH(QString, category);
        // This lookup works on text in both directions and answers unknown for a name it does not
        // have, where the optional of the message lookup stays empty.
        QCOMPARE(category_of_alarm_type(type), category);
    }

    void format_metric_value_table_data()
    {
        QTest::addColumn<QString>("metric");
        // JSON text, so a row decides whether the formatter receives a number, a string, null or a
        // list.
        QTest::addColumn<QString>("value"); // JSON text
        QTest::addColumn<QString>("text");
        QTest::newRow("wave 0.1") << "wave" << "0.1" << "暂停";
        QTest::newRow("wave 0") << "wave" << "0" << "暂停";
        // The rows on both sides of 0.7 and of 1.1 fix the bounds: a value equal to the bound
        // belongs to the upper range.
        QTest::newRow("wave 0.69") << "wave" << "0.69" << "呼吸中";
        QTest::newRow("wave 0.7") << "wave" << "0.7" << "晃动";
        QTest::newRow("wave 1.09") << "wave" << "1.09" << "晃动";
        QTest::newRow("wave 1.1") << "wave" << "1.1" << "运动中";
        QTest::newRow("wave text") << "wave" << R"("0.5")" << "呼吸中";
        QTest::newRow("wave word") << "wave" << R"("calm")" << "未知";
        QTest::newRow("wave null") << "wave" << "null" << "未知";
        QTest::newRow("temp 36") << "temp" << "36" << "36.0°C";
        QTest::newRow("temp 38.46") << "temp" << "38.46" << "38.5°C";
        QTest::newRow("temp 38.44") << "temp" << "38.44" << "38.4°C";
        // Text that holds a number is formatted as one. 37.25 lies exactly between two tenths and
        // comes out as 37.2.
        QTest::newRow("temp text") << "temp" << R"("37.25")" << "37.2°C";
        QTest::newRow("temp word") << "temp" << R"("hot")" << "hot";
        // What cannot be read as a number is shown as it stands, here as the JSON text of the
        // list.
        QTest::newRow("temp list") << "temp" << "[1]" << "[1]";
        // The rate is cut to a whole number and not rounded: 18.7 gives 18.
        QTest::newRow("rr 18.7") << "rr" << "18.7" << "18/min";
        QTest::newRow("rr 40") << "rr" << "40" << "40/min";
        QTest::newRow("rr text") << "rr" << R"("22")" << "22/min";
        // A fraction is accepted as a number but not as text, so this one passes through without
        // the unit.
        QTest::newRow("rr fraction text") << "rr" << R"("18.5")" << "18.5";
        QTest::newRow("posture value") << "posture" << R"("POS_LIEDOWN")" << "趴睡";
        QTest::newRow("posture crying") << "posture" << R"("CRYING")" << "大哭";
        // Posture values are translated by exact name; any other text or number is shown
        // unchanged.
        QTest::newRow("posture not a value") << "posture" << R"("lying")" << "lying";
        QTest::newRow("posture number") << "posture" << "3" << "3";
        QTest::newRow("choking") << "choking" << R"("choking")" << "疑似呛奶/呼吸异常";
        // The text depends on the metric alone, so even a null value gives the full wording.
        QTest::newRow("intense activity") << "intense_activity" << "null" << "激烈活动/睡醒";
        QTest::newRow("battery level") << "battery_level" << "19" << "19%";
        QTest::newRow("battery level not a number") << "battery_level" << R"("low")" << "low";
        // A metric without a rule of its own keeps its value as text, with no unit added, unlike
        // battery_level above.
        QTest::newRow("other kind, text") << "battery" << R"("80%")" << "80%";
        QTest::newRow("other kind, number") << "battery" << "80" << "80";
    }

    void format_metric_value_table()
    {
        QFETCH(QString, metric);
        QFETCH(QString, value);
        QFETCH(QString, text);
        QCOMPARE(format_metric_value(metric, Json::parse(value.toStdString())), text);
    }
};

QTEST_GUILESS_MAIN(TestAlarmState)
#include "tst_alarm_state.moc"
