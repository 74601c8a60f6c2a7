// The device record: message intake, link status, histories and snapshots.
#include "models/device_data.h"
#include "models/json_value.h"
#include "support/fake_clock.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Runs the device record through its public calls and checks what each test leaves behind. JSON
// goes in through the constructor, the data and status message handlers and the two update calls;
// the checks then read fields, received flags, histories, snapshots and signal counts. The tests
// build their own records, so no state passes between them. Where time matters, a FakeClock is set
// up before the record and moved by hand. A refused value is told from an accepted one by an unset
// flag, an empty history or a silent signal, not just by the stored number.
const QString MAC = QStringLiteral("AA:BB:CC:00:11:22");

// Json::parse throws on malformed text, so a typing slip in a raw literal shows up as an exception
// and not as a rejected value.
Json parsed(const char *text)
{
    return Json::parse(text);
}

} // namespace

// QtTest finds the private slots by name and runs them in order of declaration. A slot ending in
// _data is not a test: it fills the table for the slot of the same name without the suffix, which
// then runs once per row. The name in QFETCH must match a column name and its type exactly, or the
// row aborts.
class TestDeviceData : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this slot once, ahead of the tests. Registration has to come before the first
    // QSignalSpy, since a spy stores signal arguments as QVariant and needs their types to be
    // known to Qt.
    void initTestCase() { jsonutil::register_metatype(); }

    void construction_takes_device_info_data()
    {
        QTest::addColumn<QString>("info");
        QTest::addColumn<int>("device_id");
        QTest::addColumn<QString>("baby_name");
        QTest::addColumn<QString>("room_number");
        QTest::addColumn<bool>("special");
        // The member mac_address is sent here to show that it has no effect: the test expects the
        // address given to the constructor in this row as in the others.
        QTest::newRow("full") << R"({"id": 7, "baby_name": "小明", "baby_birthday": "2025-11-20",
                                     "room_number": "301", "is_special_care": true, "remarks": "r",
                                     "mac_address": "ignored"})"
                              << 7 << QStringLiteral("小明") << QStringLiteral("301") << true;
        QTest::newRow("empty") << "{}" << 0 << QString() << QString() << false;
        QTest::newRow("not an object") << "[1, 2]" << 0 << QString() << QString() << false;
        // Types are converted where the meaning is clear: the text "12" becomes the id 12, the
        // number 101 becomes the room "101", and 0 reads as no special care.
        QTest::newRow("number room, text id") << R"({"id": "12", "room_number": 101, "is_special_care": 0})" << 12
                                              << QString() << QStringLiteral("101") << false;
        // A plain "non-empty text is true" rule would turn "false" and "0" into special care.
        // These two rows keep both words reading as no.
        QTest::newRow("special care as text false") << R"({"is_special_care": "false"})" << 0 << QString()
                                                    << QString() << false;
        QTest::newRow("special care as text 0") << R"({"is_special_care": "0"})" << 0 << QString() << QString()
                                                << false;
        // A list as id, an object as name and a null room fall back to 0 and empty texts without
        // stopping the rest: "yes" in the same object still sets special care.
        QTest::newRow("wrong types") << R"({"id": [1], "baby_name": {"a": 1}, "room_number": null,
                                            "is_special_care": "yes"})"
                                     << 0 << QString() << QString() << true;
    }

    void construction_takes_device_info()
    {
        QFETCH(int, device_id);
        QFETCH(QString, baby_name);
        QFETCH(QString, room_number);
        QFETCH(bool, special);
        QFETCH(QString, info);
        DeviceData device(MAC, Json::parse(info.toStdString()));
        // The constant is written in capitals and the record holds it in lower case, so code that
        // looks up a device by address must compare against the lower-case form.
        QCOMPARE(device.mac_address, QStringLiteral("aa:bb:cc:00:11:22"));
        QCOMPARE(device.device_id, device_id);
        QCOMPARE(device.baby_name, baby_name);
        QCOMPARE(device.room_number, room_number);
        QCOMPARE(device.is_special_care, special);
        // Being constructed does not count as contact. The record starts offline with rssi -100
        // and no last_seen, whatever the info object held.
        QCOMPARE(device.status, DeviceStatus::OFFLINE);
        QCOMPARE(device.rssi, -100);
        QVERIFY(!device.last_seen);
        QCOMPARE(device.alarm_settings()["high_temp_threshold"], 38.0);
        // Pins the number of built-in settings. Adding or removing a default means changing this
        // figure as well.
        QCOMPARE(device.alarm_settings().size(), 17u);
    }

    void posture_intake_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected"); // empty: ignored
        // The column holds JSON text, so the inner quotes belong to the value. The blanks inside
        // them reach the record, which has to trim them and raise the case before it looks the
        // code up.
        QTest::newRow("blanks, lower case") << R"(" pos_left ")" << "POS_LEFT";
        // In a raw literal the backslashes stay as they are. The JSON parser is what turns \t and
        // \n into a real tab and line feed.
        QTest::newRow("tabs, mixed case") << R"("\tCrawl\n")" << "CRAWL";
        QTest::newRow("exact") << R"("POS_LIEDOWN")" << "POS_LIEDOWN";
        // U+3000 is the ideographic space, which trimming limited to ASCII blanks would leave in
        // place, making the code unknown.
        QTest::newRow("wide blank") << "\"\u3000pos_sit\u3000\"" << "POS_SIT";
        QTest::newRow("unknown code") << R"("POS_JUMP")" << "";
        QTest::newRow("empty") << R"("")" << "";
        QTest::newRow("number") << "3" << "";
        QTest::newRow("null") << "null" << "";
        QTest::newRow("list") << R"(["POS_LEFT"])" << "";
    }

    void posture_intake()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        FakeClock clock;
        DeviceData device(MAC);
        QSignalSpy updated(&device, &DeviceData::data_updated);
        // A refused posture must leave no trace: flag unset, posture UNKNOWN, history empty, no
        // signal and last_seen still empty. The last point means that a message with nothing
        // usable in it does not count as a sign of life.
        device.process_data_message(Json{{"pos", Json::parse(value.toStdString())}});
        const bool accepted = !expected.isEmpty();
        QCOMPARE(device.data_received_flags.posture, accepted);
        QCOMPARE(value_of(device.current_posture), accepted ? expected : QStringLiteral("UNKNOWN"));
        QCOMPARE(device.posture_history.size(), accepted ? 1u : 0u);
        QCOMPARE(updated.count(), accepted ? 1 : 0);
        QCOMPARE(device.last_seen.has_value(), accepted);
    }

    void repeated_posture_counts_without_update()
    {
        FakeClock clock;
        DeviceData device(MAC);
        // The prone alarm is switched on before the first posture arrives, so that both lying-down
        // messages meet the same settings.
        device.update_alarm_settings(Json{{"prone_sleep_alarm", true}});
        device.process_data_message(Json{{"temp", 36.5}});
        // The spy starts after the temperature message, which would otherwise add its own
        // data_updated to the count checked below.
        QSignalSpy updated(&device, &DeviceData::data_updated);
        device.process_data_message(Json{{"pos", "POS_LIEDOWN"}});
        const double first_seen = *device.last_seen;
        clock.advance(5);
        // Same posture in lower case, five seconds later. After normalising it equals the current
        // one, so there is no signal, no second history entry and no new last_seen. The alarm rule
        // still sees it: the streak goes from 1 to 2. An early return for unchanged postures
        // placed before the rule would break this.
        device.process_data_message(Json{{"pos", "pos_liedown"}});
        QCOMPARE(updated.count(), 1);
        QCOMPARE(device.posture_history.size(), 1u);
        QCOMPARE(*device.last_seen, first_seen);
        QCOMPARE(device.rule_state().posture_abnormal_streak, 2);
    }

    void numeric_intake_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<double>("stored");
        QTest::newRow("temp number") << "temp" << "36.5" << true << 36.5;
        QTest::newRow("temp integer") << "temp" << "37" << true << 37.0;
        QTest::newRow("temp text") << "temp" << R"(" 36.25 ")" << true << 36.25;
        // One leading plus sign is accepted in text, two signs are not. A parser that strips the
        // plus and then reads the rest would wrongly take "+-36" as -36.
        QTest::newRow("temp signed text") << "temp" << R"("+36")" << true << 36.0;
        QTest::newRow("temp word") << "temp" << R"("warm")" << false << 0.0;
        QTest::newRow("temp two signs") << "temp" << R"("+-36")" << false << 0.0;
        // Number parsers commonly accept "nan" and may turn "1e400" into infinity, as it exceeds
        // the range of a double. Either would upset later threshold comparisons, so both are
        // refused.
        QTest::newRow("temp nan text") << "temp" << R"("nan")" << false << 0.0;
        QTest::newRow("temp out of range") << "temp" << R"("1e400")" << false << 0.0;
        // A JSON true is not taken as 1, although a plain C++ conversion from bool to double would
        // allow it.
        QTest::newRow("temp bool") << "temp" << "true" << false << 0.0;
        QTest::newRow("temp null") << "temp" << "null" << false << 0.0;
        QTest::newRow("temp object") << "temp" << R"({"v": 36})" << false << 0.0;
        // JSON numbers are cut toward zero for the integer rate: 18.9 gives 18 and -3.7 gives -3,
        // where rounding down would give -4.
        QTest::newRow("rr fraction truncates") << "rr" << "18.9" << true << 18.0;
        QTest::newRow("rr negative fraction") << "rr" << "-3.7" << true << -3.0;
        QTest::newRow("rr integer text") << "rr" << R"(" 20 ")" << true << 20.0;
        // Text follows a stricter rule than numbers: "18.5" is refused as a whole, while the
        // number 18.9 is accepted and cut.
        QTest::newRow("rr fraction text") << "rr" << R"("18.5")" << false << 0.0;
        QTest::newRow("rr beyond int") << "rr" << "1e12" << false << 0.0;
        QTest::newRow("rr text beyond int") << "rr" << R"("99999999999")" << false << 0.0;
        // This is 2^64 - 1. Narrowed through a signed type it would become -1 and look like an
        // ordinary reading, so the range has to be checked on the unsigned value first.
        QTest::newRow("rr huge unsigned") << "rr" << "18446744073709551615" << false << 0.0;
        QTest::newRow("rr list") << "rr" << "[18]" << false << 0.0;
        QTest::newRow("wave number") << "wave" << "0.05" << true << 0.05;
        QTest::newRow("wave text") << "wave" << R"("0.3")" << true << 0.3;
        QTest::newRow("wave empty text") << "wave" << R"("")" << false << 0.0;
    }

    void numeric_intake()
    {
        QFETCH(QString, member);
        QFETCH(QString, value);
        QFETCH(bool, accepted);
        QFETCH(double, stored);
        FakeClock clock;
        DeviceData device(MAC);
        QSignalSpy updated(&device, &DeviceData::data_updated);
        device.process_data_message(Json{{member.toStdString(), Json::parse(value.toStdString())}});
        QCOMPARE(updated.count(), accepted ? 1 : 0);
        if (member == u"temp") {
            QCOMPARE(device.data_received_flags.temperature, accepted);
            // Refused rows carry 0.0 as the stored value, which is what the field holds in a new
            // record. The flag and the history size are what tell this from an accepted zero.
            QCOMPARE(device.temperature, stored);
            QCOMPARE(device.temperature_history.size(), accepted ? 1u : 0u);
        } else if (member == u"rr") {
            QCOMPARE(device.data_received_flags.breathing_rate, accepted);
            QCOMPARE(device.breathing_rate, static_cast<int>(stored));
            QCOMPARE(device.breathing_rate_history.size(), accepted ? 1u : 0u);
        } else {
            QCOMPARE(device.data_received_flags.breathing_wave, accepted);
            QCOMPARE(device.breathing_wave, stored);
            QCOMPARE(device.breathing_wave_history.size(), accepted ? 1u : 0u);
        }
    }

    // Members are taken in a fixed order, so the temperature of the same
    // message already blocks its wave wherever it stands in the text.
    void cold_temperature_discards_wave_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("earlier_wave");
        QTest::newRow("temp first") << R"({"temp": 33.5, "wave": 0.05})" << true;
        QTest::newRow("wave first in the text") << R"({"wave": 0.05, "temp": 33.5})" << true;
        // Without an earlier wave the flag and the history must stay empty, which shows that the
        // blocked wave is dropped and not stored as a first reading.
        QTest::newRow("no wave before") << R"({"wave": 0.05, "temp": 33.5})" << false;
    }

    void cold_temperature_discards_wave()
    {
        QFETCH(QString, message);
        QFETCH(bool, earlier_wave);
        FakeClock clock;
        DeviceData device(MAC);
        if (earlier_wave)
            device.process_data_message(Json{{"temp", 36.5}, {"wave", 0.5}});
        device.process_data_message(Json::parse(message.toStdString()));
        QCOMPARE(device.temperature, 33.5);
        // 33.5 lies below the 34.0 that the snapshot test shows as temperature_threshold. The low
        // wave 0.05 in the same message must therefore not start the pause timer, which the last
        // check confirms.
        QVERIFY(device.rule_state().breathing_blocked_by_temperature);
        QCOMPARE(device.data_received_flags.breathing_wave, earlier_wave);
        QCOMPARE(device.breathing_wave, earlier_wave ? 0.5 : 0.0);
        QCOMPARE(device.breathing_wave_history.size(), earlier_wave ? 1u : 0u);
        QVERIFY(!device.is_breathing_pause_timing());
    }

    void warning_intake_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("expected"); // -1: absent
        QTest::newRow("choking") << R"("choking")" << int(WarningType::CHOKING);
        QTest::newRow("hiact") << R"("hiact")" << int(WarningType::HIGH_ACTIVITY);
        QTest::newRow("other word") << R"("sneeze")" << -1;
        // Unlike postures and sleep states, warning words are matched with their case, so
        // "CHOKING" counts as an unknown word.
        QTest::newRow("capitals are not a value") << R"("CHOKING")" << -1;
        QTest::newRow("null") << "null" << -1;
    }

    void warning_intake()
    {
        QFETCH(QString, value);
        QFETCH(int, expected);
        FakeClock clock;
        DeviceData device(MAC);
        QSignalSpy updated(&device, &DeviceData::data_updated);
        QSignalSpy alarms(&device, &DeviceData::alarm_triggered);
        device.process_data_message(Json{{"warning", Json::parse(value.toStdString())}});
        // A warning member counts as an update even when its value is unknown or null: the signal
        // fires once and the record goes online. No row raises an alarm, not even "choking".
        QCOMPARE(updated.count(), 1);
        QCOMPARE(alarms.count(), 0);
        QCOMPARE(device.warning_event.has_value(), expected >= 0);
        // The guard is needed because dereferencing an empty optional is undefined behaviour.
        if (expected >= 0)
            QCOMPARE(int(*device.warning_event), expected);
        QCOMPARE(device.status, DeviceStatus::ONLINE);
    }

    void sleep_intake_data()
    {
        QTest::addColumn<QString>("before"); // sent first; empty: nothing
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("flag");
        QTest::addColumn<int>("history");
        QTest::addColumn<int>("updates"); // data_updated from the second message
        QTest::newRow("capitals") << "" << R"("SLEEP")" << "sleep" << true << 1 << 1;
        QTest::newRow("blanks") << "" << R"(" Wake ")" << "wake" << true << 1 << 1;
        QTest::newRow("same again") << "wake" << R"("wake")" << "wake" << true << 1 << 0;
        // An unknown word resets the state quietly: "sleep" becomes "unknown", but the history
        // keeps one entry and no signal is sent. Code that needs the current state must read the
        // field and not the last history entry.
        QTest::newRow("unknown word after a state") << "sleep" << R"("dozing")" << "unknown" << true << 1 << 0;
        QTest::newRow("unknown word at first") << "" << R"("dozing")" << "unknown" << false << 0 << 0;
        // The word "unknown" is itself a valid state, so it takes the normal path: a second
        // history entry and one signal, in contrast to "dozing" above, though both end in the same
        // state.
        QTest::newRow("unknown itself") << "sleep" << R"("unknown")" << "unknown" << true << 2 << 1;
        // A value that is not text is ignored altogether and the earlier "sleep" stays.
        QTest::newRow("not text") << "sleep" << "1" << "sleep" << true << 1 << 0;
    }

    void sleep_intake()
    {
        QFETCH(QString, expected);
        QFETCH(bool, flag);
        QFETCH(int, history);
        QFETCH(int, updates);
        QFETCH(QString, before);
        QFETCH(QString, value);
        FakeClock clock;
        DeviceData device(MAC);
        if (!before.isEmpty())
            device.process_data_message(Json{{"sleep", before.toStdString()}});
        // Created after the first message, so the count covers the second message alone.
        QSignalSpy updated(&device, &DeviceData::data_updated);
        device.process_data_message(Json{{"sleep", Json::parse(value.toStdString())}});
        QCOMPARE(value_of(device.sleep_status), expected);
        QCOMPARE(device.data_received_flags.sleep, flag);
        QCOMPARE(int(device.sleep_history.size()), history);
        QCOMPARE(updated.count(), updates);
    }

    void status_messages_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("rssi");
        QTest::addColumn<int>("battery");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("accepted"); // last_seen set and status_updated emitted
        QTest::addColumn<bool>("payload");
        // The record starts with battery 77, rssi -100, offline.
        QTest::newRow("device_status")
            << R"({"event": "device_status", "rssi": -61.8, "connected": false})" << -61 << 77 << false << "offline"
            << true << true;
        // Members are judged one by one. The unreadable rssi keeps -100, while the text "80" and
        // the number 1 in the same message still set the battery and the connection.
        QTest::newRow("device_status online, bad rssi skipped")
            << R"({"event": "device_status", "rssi": "strong", "battery": "80", "connected": 1})" << -100 << 80
            << true << "online" << true << true;
        // Null means "keep" for the battery here, which stays at 77, but reads as false for
        // connected. The separate battery event treats a missing value differently and sets 0.
        QTest::newRow("device_status nulls")
            << R"({"event": "device_status", "rssi": null, "battery": null, "connected": null})" << -100 << 77
            << false << "offline" << true << true;
        // Devices send yes/no as text too; "false" and "0" must not read as connected.
        QTest::newRow("connected as text false")
            << R"({"event": "device_status", "connected": "false"})" << -100 << 77 << false << "offline" << true
            << true;
        QTest::newRow("connected as text FALSE with blanks")
            << R"({"event": "device_status", "connected": " FALSE "})" << -100 << 77 << false << "offline" << true
            << true;
        QTest::newRow("connected as text 0")
            << R"({"event": "device_status", "connected": "0"})" << -100 << 77 << false << "offline" << true << true;
        QTest::newRow("connected as text true")
            << R"({"event": "device_status", "connected": "true"})" << -100 << 77 << true << "online" << true << true;
        QTest::newRow("rssi event") << R"({"event": "rssi", "value": -70})" << -70 << 77 << false << "offline" << true
                                    << true;
        QTest::newRow("rssi event null") << R"({"event": "rssi", "value": null})" << -100 << 77 << false << "offline"
                                         << true << true;
        // A single-value event with an unusable value is dropped as a whole: last_seen stays empty
        // and no signal is sent. In device_status the same kind of value costs just its own
        // member.
        QTest::newRow("rssi event not a number") << R"({"event": "rssi", "value": "weak"})" << -100 << 77 << false
                                                 << "offline" << false << false;
        QTest::newRow("battery event fraction") << R"({"event": "battery", "value": 55.9})" << -100 << 55 << false
                                                << "offline" << true << true;
        // A missing value counts as null and sets the level to 0, while the list in the next
        // battery row is refused and leaves 77.
        QTest::newRow("battery event null") << R"({"event": "battery"})" << -100 << 0 << false << "offline" << true
                                            << true;
        QTest::newRow("battery event list") << R"({"event": "battery", "value": [1]})" << -100 << 77 << false
                                            << "offline" << false << false;
        QTest::newRow("connected") << R"({"event": "connected"})" << -100 << 77 << true << "online" << true << true;
        QTest::newRow("disconnect") << R"({"event": "disconnect"})" << -100 << 77 << false << "offline" << true
                                    << true;
        // Birthday, unknown and missing events refresh last_seen and emit status_updated, yet
        // has_status_payload() stays false: the device was heard from but reported nothing about
        // its link or battery.
        QTest::newRow("birthday") << R"({"event": "birthday", "value": "2025-01-01"})" << -100 << 77 << false
                                  << "offline" << true << false;
        QTest::newRow("unknown event") << R"({"event": "reboot"})" << -100 << 77 << false << "offline" << true
                                       << false;
        // The rssi of -40 is not picked up without an event name, so the record stays at -100
        // although the message counts as contact.
        QTest::newRow("no event") << R"({"rssi": -40})" << -100 << 77 << false << "offline" << true << false;
        QTest::newRow("not an object") << R"(["rssi"])" << -100 << 77 << false << "offline" << false << false;
    }

    void status_messages()
    {
        QFETCH(int, rssi);
        QFETCH(int, battery);
        QFETCH(bool, connected);
        QFETCH(QString, status);
        QFETCH(bool, payload);
        QFETCH(QString, message);
        QFETCH(bool, accepted);
        FakeClock clock;
        DeviceData device(MAC);
        // A start value that no row sends makes "kept" distinguishable from "set to 0" and from a
        // reported level.
        device.battery_level = 77;
        QSignalSpy updated(&device, &DeviceData::status_updated);
        device.process_status_message(Json::parse(message.toStdString()));
        QCOMPARE(device.rssi, rssi);
        QCOMPARE(device.battery_level, battery);
        QCOMPARE(device.bluetooth_connected, connected);
        QCOMPARE(value_of(device.status), status);
        QCOMPARE(device.has_status_payload(), payload);
        QCOMPARE(device.last_seen.has_value(), accepted);
        QCOMPARE(updated.count(), accepted ? 1 : 0);
        if (accepted) {
            QCOMPARE(*device.last_seen, clock.now());
            // The second signal argument carries the status as text and must agree with the field
            // once the handler is done.
            QCOMPARE(updated.at(0).at(1).toString(), value_of(device.status));
        }
    }

    void signal_percent_data()
    {
        QTest::addColumn<int>("rssi");
        QTest::addColumn<int>("percent");
        QTest::addColumn<int>("level");
        // The rows fit a straight line from 1 at -96 to 100 at -10, clamped beyond both ends. For
        // -53 that gives 1 + 99 * 43 / 86 = 50.5, which rounds to the even 50; rounding halves up
        // would give 51.
        QTest::newRow("-53 ties to even") << -53 << 50 << 3;
        QTest::newRow("-5") << -5 << 100 << 4;
        QTest::newRow("-10") << -10 << 100 << 4;
        QTest::newRow("-11") << -11 << 99 << 4;
        // The neighbours -50/-51, -60/-61 and -80/-81 pin edges of the level steps: the upper
        // value of each pair still belongs to the higher level.
        QTest::newRow("-50") << -50 << 54 << 4;
        QTest::newRow("-51") << -51 << 53 << 3;
        QTest::newRow("-60") << -60 << 42 << 3;
        QTest::newRow("-61") << -61 << 41 << 2;
        QTest::newRow("-70") << -70 << 31 << 2;
        QTest::newRow("-80") << -80 << 19 << 1;
        QTest::newRow("-81") << -81 << 18 << 0;
        QTest::newRow("-95") << -95 << 2 << 0;
        QTest::newRow("-96") << -96 << 1 << 0;
        QTest::newRow("-100") << -100 << 1 << 0;
    }

    void signal_percent()
    {
        QFETCH(int, percent);
        QFETCH(int, level);
        QFETCH(int, rssi);
        DeviceData device(MAC);
        device.rssi = rssi;
        QCOMPARE(device.get_signal_percent(), percent);
        QCOMPARE(device.get_signal_strength_level(), level);
    }

    void baby_age_days_data()
    {
        QTest::addColumn<QString>("birthday");
        QTest::addColumn<int>("days");
        QTest::newRow("three days") << "2025-12-01" << 3;
        QTest::newRow("today") << "2025-12-04" << 0;
        // An age before birth is not clamped: six days ahead gives -6, so callers must cope with
        // negative values.
        QTest::newRow("future") << "2025-12-10" << -6;
        // Single-digit months and days are accepted. 5 January is day 5 and 4 December day 338 of
        // 2025, hence 333.
        QTest::newRow("no padding") << "2025-1-5" << 333;
        // An empty or impossible date gives 0, the same result as a birth today, so the age alone
        // cannot tell the two apart.
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("impossible date") << "2025-02-30" << 0;
        QTest::newRow("other form") << "04/12/2025" << 0;
    }

    void baby_age_days()
    {
        QFETCH(int, days);
        QFETCH(QString, birthday);
        // QDateTime takes this as local time. Noon puts the fake clock well inside 4 December,
        // away from a change of date at midnight.
        FakeClock clock(double(QDateTime(QDate(2025, 12, 4), QTime(12, 0)).toSecsSinceEpoch()));
        DeviceData device(MAC, Json{{"baby_birthday", birthday.toStdString()}});
        QCOMPARE(device.get_baby_age_days(), days);
    }

    void histories_keep_the_latest_600()
    {
        FakeClock clock;
        DeviceData device(MAC);
        // One message more than the limit. The rates 0 to 600 arrive, the oldest is dropped, and 1
        // to 600 remain in order. Using the loop counter as the rate makes a lost or swapped entry
        // visible.
        for (int i = 0; i < 601; ++i) {
            device.process_data_message(Json{{"temp", 36.0 + i / 1000.0}, {"rr", i}});
            // Without this step the entries would share one timestamp and the strict comparison in
            // the loop below would fail.
            clock.advance(1);
        }
        QCOMPARE(device.temperature_history.size(), 600u);
        QCOMPARE(device.breathing_rate_history.size(), 600u);
        QCOMPARE(device.breathing_rate_history.front().value, 1);
        QCOMPARE(device.breathing_rate_history.back().value, 600);
        int expected = 1;
        double last_time = 0;
        for (const auto &entry : device.breathing_rate_history) {
            QCOMPARE(entry.value, expected++);
            QVERIFY(entry.timestamp > last_time);
            last_time = entry.timestamp;
        }
    }

    void alarm_settings_update_data()
    {
        QTest::addColumn<QString>("update");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        // These two switches cannot be turned on through an update: true is sent and false is
        // stored.
        QTest::newRow("choking forced off") << R"({"choking_alarm_enabled": true})" << "choking_alarm_enabled"
                                            << "false";
        QTest::newRow("intense activity forced off") << R"({"intense_activity_alarm_enabled": true})"
                                                     << "intense_activity_alarm_enabled" << "false";
        QTest::newRow("overlay") << R"({"low_temp_threshold": 31.0})" << "low_temp_threshold" << "31.0";
        // An update is laid over the existing settings and does not replace them, so a key missing
        // from the update keeps its value.
        QTest::newRow("others kept") << R"({"low_temp_threshold": 31.0})" << "high_temp_threshold" << "38.0";
        QTest::newRow("not an object") << "[]" << "breathing_pause_seconds" << "15";
    }

    void alarm_settings_update()
    {
        QFETCH(QString, expected);
        QFETCH(QString, update);
        QFETCH(QString, key);
        DeviceData device(MAC);
        device.update_alarm_settings(Json::parse(update.toStdString()));
        // Both sides are compared as JSON, so the expected text has to parse to the right type:
        // false without quotes is a boolean, not a word.
        QCOMPARE(device.alarm_settings()[key.toStdString()], Json::parse(expected.toStdString()));
    }

    // A threshold that is not a number keeps the built-in one.
    void bad_threshold_keeps_default()
    {
        FakeClock clock;
        DeviceData device(MAC);
        device.update_alarm_settings(Json{{"high_temp_threshold", "hot"}});
        QCOMPARE(device.alarm_rule_settings().high_temp_threshold, 38.0);
        // Three readings of 38.5 exceed the default 38.0 and raise the alarm, which shows that the
        // rule itself runs on the fallback and not just the settings getter. The equal readings
        // still count toward the alarm.
        for (int i = 0; i < 3; ++i)
            device.process_data_message(Json{{"temp", 38.5}});
        QVERIFY(device.is_temperature_alarm_active());
    }

    void update_device_info_data()
    {
        QTest::addColumn<QString>("info");
        QTest::addColumn<int>("emitted");
        // The signal follows the presence of a known member, not a change of value, so listeners
        // may be told about an update that altered nothing.
        QTest::newRow("unchanged value still counts") << R"({"baby_name": "小明"})" << 1;
        QTest::newRow("special care") << R"({"is_special_care": true})" << 1;
        // The id is fixed at construction. An update carrying 9 neither changes the 3 nor emits a
        // signal.
        QTest::newRow("unrelated members") << R"({"id": 9, "mac_address": "x"})" << 0;
        QTest::newRow("not an object") << R"("baby_name")" << 0;
    }

    void update_device_info()
    {
        QFETCH(int, emitted);
        QFETCH(QString, info);
        DeviceData device(MAC, Json{{"baby_name", "小明"}, {"id", 3}});
        QSignalSpy updated(&device, &DeviceData::status_updated);
        device.update_device_info(Json::parse(info.toStdString()));
        QCOMPARE(updated.count(), emitted);
        QCOMPARE(device.device_id, 3);
        QCOMPARE(device.baby_name, QStringLiteral("小明"));
    }

    // Texts from the centre's server reach the record without a character
    // that rings, breaks a line or turns text around: at construction and
    // at every update.
    void server_texts_lose_their_controls_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("kept");
        // U+FFFD, the replacement character, stands in for removed controls, so a reader can see
        // that something was there. Line breaks and tabs become ordinary spaces instead.
        const QString x = QString(QChar(0xfffd));
        QTest::newRow("room: bell, override, line feed")
            << "room_number" << QStringLiteral("\u0007\u202E81\n31") << QString(x + x + QStringLiteral("81 31"));
        QTest::newRow("name: isolates") << "baby_name" << QStringLiteral("\u2066小明\u2069\u2067\u2068")
                                        << QString(x + QStringLiteral("小明") + x + x + x);
        QTest::newRow("name: embeddings") << "baby_name" << QStringLiteral("a\u202Ab\u202Bc\u202Cd\u202De")
                                          << QStringLiteral("a%1b%1c%1d%1e").arg(x);
        // Substitution is one for one: the tab, return and line feed at the end give three spaces,
        // which are neither merged nor trimmed.
        QTest::newRow("remarks: separators, tab, return") << "remarks"
                                                          << QStringLiteral("早产\u2028注意\u2029体温\t\r\n")
                                                          << QStringLiteral("早产 注意 体温   ");
        // U+0085 is a line break among the C1 controls and becomes a space, while U+009B, DEL and
        // NUL become replacement characters. QString::arg fills each repeated %1 with the same
        // text.
        QTest::newRow("remarks: C1, DEL, NUL") << "remarks" << QString(QStringLiteral("a\u0085b\u009Bc\u007Fd") + QChar(0))
                                               << QStringLiteral("a b%1c%1d%1").arg(x);
        // Replacing the escape character is enough to disarm the sequence; the remaining "[31m"
        // stays as visible text.
        QTest::newRow("room: escape sequence") << "room_number" << QStringLiteral("\u001B[31m101")
                                               << QString(x + QStringLiteral("[31m101"));
        // The emoji is stored as two UTF-16 units, so a filter that works unit by unit must let
        // surrogates through.
        QTest::newRow("plain text stays") << "baby_name" << QStringLiteral("王小明 👶 (双胞胎) №3")
                                          << QStringLiteral("王小明 👶 (双胞胎) №3");
    }
    void server_texts_lose_their_controls()
    {
        QFETCH(QString, key);
        QFETCH(QString, sent);
        QFETCH(QString, kept);
        const auto field = [&key](const DeviceData &d) {
            return key == u"room_number" ? d.room_number : key == u"baby_name" ? d.baby_name : d.remarks;
        };
        const Json info{{key.toStdString(), sent.toStdString()}};
        DeviceData built(MAC, info);
        QCOMPARE(field(built), kept);

        // The record starts with a different text, so an update that was ignored would leave "x"
        // and fail the check.
        DeviceData updated(MAC, Json{{key.toStdString(), "x"}});
        updated.update_device_info(info);
        QCOMPARE(field(updated), kept);
        QCOMPARE(QString::fromStdString(updated.to_dict()[key.toStdString()].get<std::string>()), kept);
    }

    void snapshots()
    {
        FakeClock clock;
        DeviceData device(MAC, Json{{"id", 5}, {"room_number", "302"}});
        device.process_data_message(parsed(R"({"pos": "POS_FLAT", "temp": 36.5, "rr": 30, "wave": 0.0,
                                                "sleep": "sleep"})"));
        // The wave 0.0 started the pause timer. The odd 3.04 seconds show that the snapshot rounds
        // the duration to 3.0, still far below the threshold of 15.
        clock.advance(3.04);
        device.trigger_alarm(AlarmType::HIGH_TEMP, QStringLiteral("高温警告"));
        const Json dict = device.to_dict();
        QCOMPARE(dict.size(), 18u);
        QCOMPARE(dict["mac_address"], "aa:bb:cc:00:11:22");
        QCOMPARE(dict["device_id"], 5);
        QCOMPARE(dict["status"], "online");
        QCOMPARE(dict["current_posture"], "POS_FLAT");
        QCOMPARE(dict["sleep_status"], "sleep");
        QCOMPARE(dict["breathing_rate"], 30);
        QCOMPARE(dict["current_alarms"], Json::array({"high_temp"}));
        QCOMPARE(dict["alarm_message"], "高温警告");

        const Json debug = device.get_breathing_pause_alarm_debug_info();
        QCOMPARE(debug["is_timing"], true);
        QCOMPARE(debug["actual_pause_duration"], 3.0);
        QCOMPARE(debug["display_seconds"], 7);
        QCOMPARE(debug["threshold_seconds"], 15);
        QCOMPARE(debug["alarm_enabled"], true);
        QCOMPARE(debug["alarm_silenced"], false);
        QCOMPARE(debug["temperature_threshold"], 34.0);
        QCOMPARE(debug["temp_blocks_alarm"], false);
        // The high temperature alarm is raised at this point, so false here shows that
        // alarm_active speaks for the breathing pause alone.
        QCOMPARE(debug["alarm_active"], false);

        // The snapshots name what the card shows: an ended alarm until it is
        // acknowledged, a handled pause with its sound paused.
        device.clear_alarm(AlarmType::HIGH_TEMP);
        device.trigger_alarm(AlarmType::BREATHING_WEAK, QStringLiteral("呼吸暂停警告"));
        // Silencing goes by category while raising goes by type: BREATHING_PAUSE covers the
        // BREATHING_WEAK alarm raised above. The alarm stays active and listed, and just its sound
        // is paused.
        device.silence_alarm_by_type(AlarmCategory::BREATHING_PAUSE);
        const Json later = device.to_dict();
        QCOMPARE(later["current_alarms"], Json::array({"high_temp", "breathing_weak"}));
        // With two alarms listed, the message is that of the pause, which was raised later and has
        // not ended.
        QCOMPARE(later["alarm_message"], "呼吸暂停警告");
        const Json paused = device.get_breathing_pause_alarm_debug_info();
        QCOMPARE(paused["alarm_silenced"], true);
        QCOMPARE(paused["alarm_active"], true);
        QCOMPARE(paused["current_alarms"], Json::array({"high_temp", "breathing_weak"}));
    }

    // Every JSON type in every member: nothing escapes the record, and the
    // record stays usable.
    void values_of_every_type_never_throw()
    {
        FakeClock clock;
        DeviceData device(MAC);
        // Rules are switched on beforehand so that the odd values also run through alarm code and
        // not just through parsing.
        device.update_alarm_settings(Json{{"prone_sleep_alarm", true}, {"low_temp_alarm_enabled", true},
                                          {"rapid_breathing_alarm_enabled", true}});
        const Json values = parsed(R"([null, true, false, 0, -1, 1.5, -1e308, 1e308, 18446744073709551615,
                                       -9223372036854775808, "", " ", "x", " 36 ", "POS_LIEDOWN", "choking",
                                       "device_status", [], [1, "a"], {}, {"a": {"b": []}}])");
        const char *data_members[] = {"pos", "temp", "rr", "wave", "warning", "sleep"};
        const char *status_members[] = {"event", "value", "rssi", "battery", "connected"};
        const char *events[] = {"device_status", "rssi", "battery", "connected", "disconnect", "birthday"};
        int handled = 0;
        try {
            for (const Json &value : values) {
                for (const char *member : data_members) {
                    device.process_data_message(Json{{member, value}});
                    // The odd value also travels beside usable members, so that a failure in one
                    // member would show up while others of the same message are being handled.
                    device.process_data_message(Json{{"temp", 36.6}, {member, value}, {"pos", "POS_LIEDOWN"}});
                    ++handled;
                }
                for (const char *member : status_members) {
                    for (const char *event : events) {
                        Json message{{"event", event}};
                        // When member is "event", this overwrites the event name set above, so the
                        // handler also meets events that are numbers, lists or null.
                        message[member] = value;
                        device.process_status_message(message);
                        ++handled;
                    }
                }
                device.process_data_message(value);
                device.process_status_message(value);
                // The odd values become settings too, and the timing check below then runs against
                // them with the clock moved on by a second.
                device.update_alarm_settings(Json{{"breathing_pause_seconds", value}, {"high_temp_threshold", value}});
                device.update_device_info(Json{{"baby_name", value}, {"is_special_care", value}});
                clock.advance(1);
                device.check_breathing_pause_alarm_with_timing();
            }
        } catch (...) {
            // QFAIL records the failure and returns from the slot, so the checks after the block
            // are skipped.
            QFAIL("an exception left the record");
        }
        // Guards against loops that silently ran short: six data members plus five status members
        // times six events make 36 counted steps for one value.
        QCOMPARE(handled, int(values.size()) * (6 + 5 * 6));
        device.process_data_message(Json{{"temp", 36.5}});
        QCOMPARE(device.temperature, 36.5);
        QVERIFY(device.temperature_history.size() <= 600u);
    }

    // Hostile nesting reaches the diagnostic lines, which must not recurse
    // once per level.
    void deeply_nested_values()
    {
        FakeClock clock;
        DeviceData device(MAC, Json{{"baby_birthday", "2025-11-30"}});
        // 200000 open brackets and as many closing ones. One stack frame per level could exhaust
        // the stack, and that ends the process instead of throwing, so a catch block would not
        // help.
        const std::string deep = std::string(200000, '[') + std::string(200000, ']');
        // Last member: the parser copies earlier members when the object grows.
        const Json data = Json::parse(R"({"temp": 36.5, "sleep": )" + deep + "}");
        const Json birthday = Json::parse(R"({"event": "birthday", "value": )" + deep + "}");
        const Json rssi = Json::parse(R"({"event": "rssi", "value": )" + deep + "}");
        QSignalSpy status(&device, &DeviceData::status_updated);
        device.process_data_message(data);
        device.process_status_message(birthday);
        device.process_status_message(rssi);
        QCOMPARE(device.temperature, 36.5);
        // The birthday event counts and emits although its value is useless; the rssi event with a
        // list is refused. The nested sleep value, in turn, does not stop the temperature of the
        // same message.
        QCOMPARE(status.count(), 1);
        // The text form stops at the outermost list, so its cost does not grow with the depth.
        QCOMPARE(json_value::plain_text(data["sleep"]), QStringLiteral("[...]"));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc include after it is
// required because a class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(TestDeviceData)
#include "tst_device_data.moc"
