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

namespace {

// Drives a DeviceData directly and checks how raising, clearing and silencing change its current
// alarms, its message and its history, then checks the lookup and formatting functions for alarms.
// Slots ending in _data fill the rows for the slot of the same name without that suffix. Time
// comes from a FakeClock declared before the device, so silences expire by advancing the clock and
// not by waiting. Tests that need stored minutes open Settings inside a TempEnv or hand the device
// a small store of their own. The device takes the store by pointer, so the store is declared
// first and outlives it.
const QString MAC = QStringLiteral("aa:bb:cc:00:11:22");

// The lookup result is dereferenced directly, so value must be an existing type value such as
// "high_temp". The step tables below depend on this spelling.
AlarmType type_named(const QString &value)
{
    return *alarm_type_from_value(value);
}

} // namespace

class TestAlarmState : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this once before the test slots, so the registration is in place before a
    // QSignalSpy records anything.
    void initTestCase() { jsonutil::register_metatype(); }

    // Steps: "+type" raises the type with its message, "-type" clears it.
    void message_by_priority_data()
    {
        // The two columns run in parallel: messages needs one entry for each step, because the
        // loop uses a single index for both.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("messages"); // alarm_message after each step
        // A raise shows its own message even when a more urgent alarm is active, so high_temp
        // replaces breathing_weak here. A clear picks again from what is left, which brings
        // breathing_weak back, and an empty set gives an empty message.
        QTest::newRow("newest raise wins, clear recomputes")
            << QStringList{"+breathing_weak", "+high_temp", "-high_temp", "-breathing_weak"}
            << QStringList{"呼吸暂停警告", "高温警告", "呼吸暂停警告", ""};
        // After choking goes, the remaining three come back as posture, rapid breathing,
        // temperature, which is their order in _alarm_priority_categories().
        QTest::newRow("priority order on clear")
            << QStringList{"+low_temp", "+breathing_rapid", "+posture_abnormal", "+choking", "-choking",
                           "-posture_abnormal", "-breathing_rapid"}
            << QStringList{"低温/脱落警告", "呼吸急促警告", "姿态警告", "呛奶/运动/呼吸异常警告", "姿态警告",
                           "呼吸急促警告", "低温/脱落警告"};
        // Both temperature types share one category, so category order alone cannot choose between
        // them. With both active, the recomputed message is the high one, and low_temp shows once
        // high_temp is cleared.
        QTest::newRow("high wins inside temperature")
            << QStringList{"+low_temp", "+high_temp", "+intense_activity", "-intense_activity", "-high_temp"}
            << QStringList{"低温/脱落警告", "高温警告", "激烈活动/睡醒警告", "高温警告", "低温/脱落警告"};
        // Clearing a type that was not raised must leave the shown message as it was.
        QTest::newRow("clearing what is not current") << QStringList{"+posture_abnormal", "-high_temp"}
                                                      << QStringList{"姿态警告", "姿态警告"};
        // Raising battery_low shows it over breathing_weak because it is newer. Clearing
        // device_offline while breathing_weak is active goes back to the breathing message,
        // because technical is the last category.
        QTest::newRow("a baby's alarm outranks a technical one")
            << QStringList{"+breathing_weak", "+device_offline", "-device_offline", "+battery_low", "-breathing_weak"}
            << QStringList{"呼吸暂停警告", "设备离线", "呼吸暂停警告", "电量低", "电量低"};
        // The three technical types have an order of their own when the message is recomputed:
        // sensor_unworn, then device_offline, then battery_low.
        QTest::newRow("sensor off first inside technical")
            << QStringList{"+battery_low", "+device_offline", "+sensor_unworn", "+posture_abnormal",
                           "-posture_abnormal", "-sensor_unworn", "-device_offline"}
            << QStringList{"电量低", "设备离线", "传感器未佩戴", "姿态警告", "传感器未佩戴", "设备离线", "电量低"};
    }

    // Replays the steps on one device, so each step builds on the state left by those before it.
    void message_by_priority()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, messages);
        FakeClock clock;
        DeviceData device(MAC);
        for (int i = 0; i < steps.size(); ++i) {
            // mid(1) drops the sign, so "+high_temp" and "-high_temp" give the same type.
            const AlarmType type = type_named(steps[i].mid(1));
            if (steps[i].startsWith(u'+'))
                device._trigger_alarm(type, alarm_message_of(type));
            else
                device._clear_alarm(type);
            // Comparing inside the loop pins the message after each step; a check at the end would
            // miss a wrong message in between.
            QCOMPARE(device.alarm_message, messages[i]);
        }
    }

    // Asks for a category's text in three states: nothing active, both temperature types active,
    // and a second category added.
    void message_for_category()
    {
        DeviceData device(MAC);
        // With no alarm active, temperature has no text because it could mean high or low.
        // Breathing pause has a single type, so its text is known without an active alarm. An
        // unknown name gives an empty string.
        QCOMPARE(device._message_for_category(QStringLiteral("temperature")), QString());
        QCOMPARE(device._message_for_category(QStringLiteral("breathing_pause")), QStringLiteral("呼吸暂停警告"));
        QCOMPARE(device._message_for_category(QStringLiteral("nonsense")), QString());
        device._trigger_alarm(AlarmType::LOW_TEMP, QStringLiteral("低温/脱落警告"));
        device._trigger_alarm(AlarmType::HIGH_TEMP, QStringLiteral("高温警告"));
        QCOMPARE(device._message_for_category(QStringLiteral("temperature")), QStringLiteral("高温警告"));
        device._trigger_alarm(AlarmType::BREATHING_RAPID, QStringLiteral("呼吸急促警告"));
        // Three active alarms give two categories, since high and low temperature fold into one.
        // Sorting keeps the order of the returned list out of the comparison.
        QStringList categories = device.get_categories_from_current_alarms();
        categories.sort();
        QCOMPARE(categories, QStringList({"rapid_breathing", "temperature"}));
        QVERIFY(device._category_has_active_alarm(QStringLiteral("temperature")));
        QVERIFY(!device._category_has_active_alarm(QStringLiteral("posture")));
        // This order decides which message is shown when a clear recomputes it, so moving an entry
        // changes the expected messages in message_by_priority.
        QCOMPARE(DeviceData::_alarm_priority_categories(),
                 QStringList({"breathing_pause", "choking", "posture", "rapid_breathing", "intense_activity",
                              "temperature", "technical"}));
    }

    // Covers when a raise counts as new: the first time and again after a clear, but not while the
    // type is active or while alarms are blocked.
    void raise_only_when_new()
    {
        FakeClock clock;
        DeviceData device(MAC);
        // The reading goes in before the raise because the history entry takes its posture,
        // temperature, rate and wave from the device's values at that moment.
        device.process_data_message(Json{{"pos", "POS_LEFT"}, {"temp", 36.7}, {"rr", 33}, {"wave", 0.4}});
        QSignalSpy raises(&device, &DeviceData::alarm_triggered);
        device._trigger_alarm(AlarmType::POSTURE_ABNORMAL, QStringLiteral("姿态警告"));
        // Raising an active type again emits no signal and adds no history entry, so both counts
        // stay at 1.
        device._trigger_alarm(AlarmType::POSTURE_ABNORMAL, QStringLiteral("姿态警告"));
        QCOMPARE(raises.count(), 1);
        QCOMPARE(raises.at(0), QList<QVariant>({MAC, QStringLiteral("posture_abnormal"), QStringLiteral("姿态警告")}));
        QCOMPARE(device.alarm_history.size(), 1u);
        const AlarmEntry &entry = device.alarm_history.back();
        // The clock has not been advanced, so the entry's timestamp can be compared exactly.
        QCOMPARE(entry.timestamp, clock.now());
        QCOMPARE(entry.posture, PostureType::POS_LEFT);
        QCOMPARE(entry.temperature, 36.7);
        QCOMPARE(entry.breathing_rate, 33);
        QCOMPARE(entry.breathing_wave, 0.4);

        // Clearing makes the type new again, so the next raise is signalled and recorded as a
        // second event.
        device._clear_alarm(AlarmType::POSTURE_ABNORMAL);
        device._trigger_alarm(AlarmType::POSTURE_ABNORMAL, QStringLiteral("姿态警告"));
        QCOMPARE(raises.count(), 2);
        QCOMPARE(device.alarm_history.size(), 2u);

        // The state is emptied first, so that the empty set and message below show that the
        // blocked raise left nothing behind.
        device.clear_all_alarms();
        device.alarm_blocked = true;
        device._trigger_alarm(AlarmType::HIGH_TEMP, QStringLiteral("高温警告"));
        QCOMPARE(raises.count(), 2);
        QVERIFY(device.current_alarms.empty());
        QVERIFY(device.alarm_message.isEmpty());
    }

    // The history drops its oldest entries beyond 600. The loop number is stored as the
    // temperature to identify entries: of 0 to 699, the first 100 go, leaving 100 at the front and
    // 699 at the back.
    void alarm_history_keeps_600()
    {
        FakeClock clock;
        DeviceData device(MAC);
        for (int i = 0; i < 700; ++i) {
            device.temperature = i;
            device._trigger_alarm(AlarmType::HIGH_TEMP, QStringLiteral("高温警告"));
            // Without this clear the type would stay active, and the later raises would add no
            // entries.
            device._clear_alarm(AlarmType::HIGH_TEMP);
        }
        QCOMPARE(device.alarm_history.size(), 600u);
        QCOMPARE(device.alarm_history.front().temperature, 100.0);
        QCOMPARE(device.alarm_history.back().temperature, 699.0);
    }

    // Rows give the expected silence in seconds, while the stored values are minutes: 5 becomes
    // 300 and 0.5 becomes 30.
    void silence_minutes_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<bool>("with_store");
        QTest::addColumn<QString>("stored"); // JSON text set under the category's key; empty: not set
        QTest::addColumn<double>("seconds");
        QTest::newRow("temperature from the store") << "temperature" << true << "5" << 300.0;
        QTest::newRow("fraction of a minute") << "posture" << true << "0.5" << 30.0;
        // Nothing is set here, so the store itself answers with 20 minutes. The next row gets the
        // same 20 minutes with no store at all, so the two defaults have to agree.
        QTest::newRow("store defaults") << "rapid_breathing" << true << "" << 1200.0;
        QTest::newRow("no store: rapid breathing") << "rapid_breathing" << false << "" << 1200.0;
        QTest::newRow("no store: breathing pause") << "breathing_pause" << false << "" << 120.0;
        // A stored null or a word that is not a number counts as no answer, and the category's
        // default of 2 minutes applies.
        QTest::newRow("stored null") << "choking" << true << "null" << 120.0;
        QTest::newRow("stored word") << "intense_activity" << true << R"("long")" << 120.0;
        // A category outside the table can still be silenced and gets 2 minutes.
        QTest::newRow("unknown category") << "unknown" << true << "" << 120.0;
    }

    // Silences one category and follows it to its end. The silence is a deadline compared with the
    // clock, so nothing has to be called to end it.
    void silence_minutes()
    {
        QFETCH(QString, category);
        QFETCH(bool, with_store);
        QFETCH(QString, stored);
        QFETCH(double, seconds);
        FakeClock clock;
        TempEnv env;
        Settings settings(env.config_dir());
        if (!stored.isEmpty())
            settings.set("silence_" + category.toStdString() + "_minutes", Json::parse(stored.toStdString()));
        // A null pointer means the device has no store and uses the defaults of the category
        // table.
        DeviceData device(MAC, Json::object(), with_store ? &settings : nullptr);
        device.silence_alarm_by_type(category);
        QCOMPARE(*device.silenced_until(category), clock.now() + seconds);
        QVERIFY(device._is_alarm_silenced(category));
        QVERIFY(device.is_alarm_silenced());
        // The deadline itself is no longer silent. For 300 seconds, the category is still silenced
        // at 299.5 and free again at exactly 300.
        clock.advance(seconds - 0.5);
        QVERIFY(device._is_alarm_silenced(category));
        clock.advance(0.5);
        QVERIFY(!device._is_alarm_silenced(category));
        QVERIFY(!device.is_alarm_silenced());
    }

    // A hand-edited config.json cannot silence longer than the settings
    // dialog's longest choice; no duration at all falls back to the default.
    void silence_minutes_bounded_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("stored"); // JSON text under the category's key
        QTest::addColumn<double>("seconds");
        // Zero and negative minutes are replaced by the category's own default, not by a common
        // one: 120 seconds here, but 1200 for rapid breathing in the next row.
        QTest::newRow("zero") << "temperature" << "0" << 120.0;
        QTest::newRow("zero, rapid breathing default") << "rapid_breathing" << "0" << 1200.0;
        QTest::newRow("negative") << "posture" << "-5" << 120.0;
        // 60 minutes is the largest value kept as it is. 60.5 is already cut to 60, which gives
        // 3600 seconds.
        QTest::newRow("largest choice") << "breathing_pause" << "60" << 3600.0;
        QTest::newRow("just above it") << "choking" << "60.5" << 3600.0;
        QTest::newRow("69 days") << "temperature" << "100000" << 3600.0;
        // Text holding a number is converted first and then meets the same cap. Text without a
        // number, and an object, fall back to the default even though the object contains a large
        // number.
        QTest::newRow("above it as text") << "intense_activity" << R"("100000")" << 3600.0;
        QTest::newRow("not a number") << "rapid_breathing" << R"("forever")" << 1200.0;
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
        // The minutes are checked apart from the deadline, so a failure shows whether the bounds
        // or the silencing is wrong. For 1200 seconds the expected value is 20.
        QCOMPARE(device.silence_minutes_for(category), seconds / 60.0);
        device.silence_alarm_by_type(category);
        QCOMPARE(*device.silenced_until(category), clock.now() + seconds);
        QVERIFY(device._is_alarm_silenced(category));
        clock.advance(seconds);
        QVERIFY(!device._is_alarm_silenced(category));
    }

    // The record asks for the minutes of the category it silences, through
    // whatever store it was handed; nothing stored falls back to the table.
    void silence_minutes_through_any_store()
    {
        // A store that gives each category it answers for a different number, so a deadline built
        // from the wrong category would show. Choking gets no answer, to reach the fallback.
        struct PerCategory final : SilenceSettings
        {
            // Records the questions in order. It is mutable because silence_minutes() is const in
            // the interface.
            mutable QList<AlarmCategory> asked;
            std::optional<double> silence_minutes(AlarmCategory category) const override
            {
                asked.append(category);
                if (category == AlarmCategory::CHOKING)
                    return std::nullopt;
                // The enum value sets the answer: 0 gives 10 minutes, 1 gives 20, and 6 gives 70.
                return 10.0 * (static_cast<int>(category) + 1);
            }
        } store;
        FakeClock clock;
        DeviceData device(MAC, Json::object(), &store);
        // Walking the table itself brings a newly added category into this test without a change
        // here.
        for (const AlarmCategoryInfo &info : ALARM_CATEGORIES) {
            const QString name = info.value.toString();
            // The setting key must follow from the category's name, as in
            // silence_temperature_minutes, because the tests above build their keys the same way.
            QCOMPARE(QString::fromLatin1(info.silence_setting), QStringLiteral("silence_%1_minutes").arg(name));
            device.silence_alarm_by_type(name);
            // The seventh category's 70 minutes meet the cap.
            const double minutes = info.member == AlarmCategory::CHOKING
                                       ? info.default_silence_minutes
                                       : std::min(10.0 * (static_cast<int>(info.member) + 1),
                                                  static_cast<double>(MAX_SILENCE_MINUTES));
            QCOMPARE(*device.silenced_until(name), clock.now() + minutes * 60.0);
            QCOMPARE(store.asked.last(), info.member);
        }
        // One question for each silencing: a second lookup, or one for another category, would
        // make the list longer than the table.
        QCOMPARE(store.asked.size(), ALARM_CATEGORY_COUNT);
        QCOMPARE(DeviceData::_alarm_priority_categories(),
                 (QStringList{"breathing_pause", "choking", "posture", "rapid_breathing", "intense_activity",
                              "temperature", "technical"}));
    }

    // Silencing removes both temperature types; the rules raise again once
    // the minutes have passed, their streaks having kept counting.
    void silenced_temperature_comes_back()
    {
        FakeClock clock;
        TempEnv env;
        Settings settings(env.config_dir());
        settings.set("silence_temperature_minutes", 2);
        DeviceData device(MAC, Json::object(), &settings);
        device._trigger_alarm(AlarmType::LOW_TEMP, QStringLiteral("低温/脱落警告"));
        // Three readings of 38.8 are enough for the temperature rule to raise high_temp by itself,
        // unlike the low_temp raised by hand above.
        for (int i = 0; i < 3; ++i)
            device.process_data_message(Json{{"temp", 38.8}});
        QVERIFY(device.current_alarms.contains(AlarmType::HIGH_TEMP));
        // An alarm of another category, to show that silencing temperature leaves it active and
        // that the message moves to it.
        device._trigger_alarm(AlarmType::BREATHING_WEAK, QStringLiteral("呼吸暂停警告"));

        device.silence_alarm_by_type(QStringLiteral("temperature"));
        QCOMPARE(device.current_alarms.values(), QStringList{"breathing_weak"});
        QCOMPARE(device.alarm_message, QStringLiteral("呼吸暂停警告"));
        QVERIFY(!device._is_alarm_silenced(QStringLiteral("breathing_pause")));
        // The spy starts after the raises above, so its count covers what happens during and after
        // the silence.
        QSignalSpy raises(&device, &DeviceData::alarm_triggered);
        // 119 of the 120 seconds have passed, so a reading that is still too high raises nothing.
        clock.advance(119);
        device.process_data_message(Json{{"temp", 38.8}});
        QCOMPARE(raises.count(), 0);
        // At 120 seconds the silence is over and a single reading raises at once; a streak
        // restarted by the silence would need more readings.
        clock.advance(1);
        device.process_data_message(Json{{"temp", 38.8}});
        QCOMPARE(raises.count(), 1);
        QCOMPARE(raises.at(0).at(1).toString(), QStringLiteral("high_temp"));
    }

    // silence_alarms() empties the active alarms and gives the same deadline to all categories.
    // Its argument is in seconds, with 15 as the default, while the stored settings are in
    // minutes.
    void global_silence()
    {
        FakeClock clock;
        DeviceData device(MAC);
        device._trigger_alarm(AlarmType::POSTURE_ABNORMAL, QStringLiteral("姿态警告"));
        device._trigger_alarm(AlarmType::HIGH_TEMP, QStringLiteral("高温警告"));
        QSignalSpy status(&device, &DeviceData::status_updated);
        device.silence_alarms();
        QVERIFY(device.current_alarms.empty());
        QVERIFY(device.alarm_message.isEmpty());
        // Silencing emits no status_updated, whereas clear_all_alarms() in the next test emits it
        // once.
        QCOMPARE(status.count(), 0);
        for (const QString &category : DeviceData::_alarm_priority_categories())
            QCOMPARE(*device.silenced_until(category), clock.now() + 15);
        clock.advance(14.9);
        QVERIFY(device.is_alarm_silenced());
        clock.advance(0.1);
        QVERIFY(!device.is_alarm_silenced());

        // Called again after the first silence has run out, it sets a new deadline counted from
        // the current time.
        device.silence_alarms(60);
        QCOMPARE(*device.silenced_until(QStringLiteral("temperature")), clock.now() + 60);
    }

    // Clearing everything also reports the device's status. This device has received no data, so
    // the status carried by the signal is "offline".
    void clear_all_alarms_announces()
    {
        DeviceData device(MAC);
        device._trigger_alarm(AlarmType::BREATHING_RAPID, QStringLiteral("呼吸急促警告"));
        QSignalSpy status(&device, &DeviceData::status_updated);
        device.clear_all_alarms();
        QVERIFY(device.current_alarms.empty());
        QVERIFY(device.alarm_message.isEmpty());
        QCOMPARE(status.count(), 1);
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
        // The known text is searched for inside the message, so a room name before it and a
        // reading after it do not matter.
        QTest::newRow("inside a longer text") << "301房 高温警告 (38.5°C)" << "temperature";
        // The test order here is not the priority order: posture wins although breathing_pause
        // ranks above it in _alarm_priority_categories().
        QTest::newRow("posture is tested first") << "呼吸暂停警告, 姿态警告" << "posture";
        QTest::newRow("offline") << "设备离线" << "technical";
        QTest::newRow("sensor off") << "传感器未佩戴" << "technical";
        QTest::newRow("battery") << "电量低" << "technical";
        // The position in the text does not decide either: the battery text comes first, yet
        // temperature is returned because the technical texts are tried last.
        QTest::newRow("a baby's alarm before a technical one") << "电量低, 高温警告" << "temperature";
        // Sharing its first two characters with the offline text is not enough; the whole alarm
        // text has to occur.
        QTest::newRow("other") << "设备报警" << "unknown";
        QTest::newRow("empty") << "" << "unknown";
    }

    void category_from_message()
    {
        QFETCH(QString, message);
        QFETCH(QString, category);
        QCOMPARE(DeviceData::get_alarm_category_from_message(message), category);
    }

    // Type values are matched exactly. Several types can map to one category, and some names, such
    // as choking, are both a type and a category.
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
        // "temperature" is a category but no type value, so it is unknown here. Passing a category
        // where a type is expected does not work by chance.
        QTest::newRow("a category is not a type") << "temperature" << "unknown";
        QTest::newRow("case matters") << "HIGH_TEMP" << "unknown";
        QTest::newRow("empty") << "" << "unknown";
    }

    void category_of_alarm_type_table()
    {
        QFETCH(QString, type);
        QFETCH(QString, category);
        QCOMPARE(category_of_alarm_type(type), category);
    }

    void format_metric_value_table_data()
    {
        QTest::addColumn<QString>("metric");
        QTest::addColumn<QString>("value"); // JSON text
        QTest::addColumn<QString>("text");
        // The wave rows sit on the edges of the bands: 0.1 still counts as a pause, 0.69 as
        // breathing, 0.7 starts the next band and 1.1 the last.
        QTest::newRow("wave 0.1") << "wave" << "0.1" << "暂停";
        QTest::newRow("wave 0") << "wave" << "0" << "暂停";
        QTest::newRow("wave 0.69") << "wave" << "0.69" << "呼吸中";
        QTest::newRow("wave 0.7") << "wave" << "0.7" << "晃动";
        QTest::newRow("wave 1.09") << "wave" << "1.09" << "晃动";
        QTest::newRow("wave 1.1") << "wave" << "1.1" << "运动中";
        QTest::newRow("wave text") << "wave" << R"("0.5")" << "呼吸中";
        // A wave that is not a number gets the "unknown" text, while a temperature or rate that
        // cannot be read is shown as it came.
        QTest::newRow("wave word") << "wave" << R"("calm")" << "未知";
        QTest::newRow("wave null") << "wave" << "null" << "未知";
        QTest::newRow("temp 36") << "temp" << "36" << "36.0°C";
        QTest::newRow("temp 38.46") << "temp" << "38.46" << "38.5°C";
        QTest::newRow("temp 38.44") << "temp" << "38.44" << "38.4°C";
        // 37.25 lies exactly between two results and goes to the even digit, 37.2, not up to 37.3.
        QTest::newRow("temp text") << "temp" << R"("37.25")" << "37.2°C";
        QTest::newRow("temp word") << "temp" << R"("hot")" << "hot";
        QTest::newRow("temp list") << "temp" << "[1]" << "[1]";
        // A numeric rate is cut, not rounded, so 18.7 shows as 18.
        QTest::newRow("rr 18.7") << "rr" << "18.7" << "18/min";
        QTest::newRow("rr 40") << "rr" << "40" << "40/min";
        QTest::newRow("rr text") << "rr" << R"("22")" << "22/min";
        // Rate text is converted when it is a whole number. "18.5" is not, so it is shown
        // unchanged and without the unit.
        QTest::newRow("rr fraction text") << "rr" << R"("18.5")" << "18.5";
        QTest::newRow("posture value") << "posture" << R"("POS_LIEDOWN")" << "趴睡";
        QTest::newRow("posture crying") << "posture" << R"("CRYING")" << "大哭";
        QTest::newRow("posture not a value") << "posture" << R"("lying")" << "lying";
        QTest::newRow("posture number") << "posture" << "3" << "3";
        QTest::newRow("choking") << "choking" << R"("choking")" << "疑似呛奶/呼吸异常";
        // This text does not depend on the value, so even null gives it.
        QTest::newRow("intense activity") << "intense_activity" << "null" << "激烈活动/睡醒";
        QTest::newRow("battery level") << "battery_level" << "19" << "19%";
        QTest::newRow("battery level not a number") << "battery_level" << R"("low")" << "low";
        // A metric name outside the known ones adds no unit: text loses its JSON quotes and a
        // number is printed as it is.
        QTest::newRow("other kind, text") << "battery" << R"("80%")" << "80%";
        QTest::newRow("other kind, number") << "battery" << "80" << "80";
    }

    void format_metric_value_table()
    {
        QFETCH(QString, metric);
        QFETCH(QString, value);
        QFETCH(QString, text);
        // The value column is parsed as JSON, so a string needs its own quotes inside the raw
        // literal: 0.5 is a number and "0.5" is text.
        QCOMPARE(format_metric_value(metric, Json::parse(value.toStdString())), text);
    }
};

// Runs the class with a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestAlarmState)
#include "tst_alarm_state.moc"
