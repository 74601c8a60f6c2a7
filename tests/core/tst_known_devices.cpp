// The last device list the server gave, as the history store keeps it.
#include "core/data_manager.h"
#include "utils/json.h"

#include "support/temp_env.h"

#include <QtTest>

class TestKnownDevices final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { jsonutil::register_metatype(); }

    void last_list_replaces_the_one_before()
    {
        TempEnv env;
        DataManager store(env.path(QStringLiteral("dashboard.db")));
        QCOMPARE(store.get_known_devices(), Json::array());

        const Json a = {{"id", 1}, {"mac_address", "AA:00:00:00:00:01"}, {"room_number", "101"}};
        const Json b = {{"id", 2}, {"mac_address", "aa:00:00:00:00:02"}, {"baby_name", "小明"}};
        const Json c = {{"id", 3}, {"mac_address", "aa:00:00:00:00:03"}};
        const Json no_mac = {{"id", 4}};
        store.save_known_devices(Json::array({a, b, no_mac, 7}));
        QCOMPARE(store.get_known_devices(), Json::array({a, b}));

        // Alarm settings set on this station outlive the device's leaving the list.
        const Json alarm = {{"temp_high", 38.0}};
        store.save_device_config(QStringLiteral("aa:00:00:00:00:02"), Json(), alarm);
        Json b_renamed = b;
        b_renamed["baby_name"] = "小红";
        store.save_known_devices(Json::array({b_renamed, c}));
        QCOMPARE(store.get_known_devices(), Json::array({b_renamed, c}));
        store.save_known_devices(Json::array({c}));
        QCOMPARE(store.get_known_devices(), Json::array({c}));
        QCOMPARE(store.get_device_config(QStringLiteral("aa:00:00:00:00:02"))["alarm_settings"], alarm);

        // Saved off the caller's thread, as the window saves it.
        store.save_known_devices_later(Json::array({a, c}));
        QTRY_COMPARE(store.get_known_devices(), Json::array({a, c}));
        store.save_known_devices(Json::array({c}));
        QCOMPARE(store.get_known_devices(), Json::array({c}));

        // A failed answer is no list: what is known stays.
        store.save_known_devices(Json{{"error", "获取设备列表失败"}});
        QCOMPARE(store.get_known_devices(), Json::array({c}));
        store.stop();
    }
};

QTEST_GUILESS_MAIN(TestKnownDevices)
#include "tst_known_devices.moc"
