// Device cards: a strip of cards in their everyday states, and one card in
// its alarm look with open to-dos.
#include "shot_registry.h"

#include "core/settings.h"
#include "models/device_data.h"
#include "ui/card/card_ticker.h"
#include "ui/card/device_card.h"
#include "utils/json.h"

#include <QGridLayout>

#include <functional>
#include <QTimer>
#include <QWidget>

namespace {

// What make_card needs for one card. The mac pointer is only borrowed: make_card copies it into a
// QString, so the bytes need to last just until that call returns.
struct CardSetup
{
    const char *mac;
    Json info;
    Json status; // empty: never connected
    // Empty: no data message is processed and the record has had no reading.
    Json data;
};

// The record becomes the card's child, so the runner's delete of the host
// takes both.
DeviceCard *make_card(ShotContext &context, QWidget *host, const CardSetup &setup, QSize size = QSize())
{
    auto *record = new DeviceData(QString::fromLatin1(setup.mac), setup.info, &context.settings);
    auto *card = new DeviceCard(*record, host, &context.settings);
    // The card takes a reference to the record, so the record has to exist first and can only be
    // handed over now. Children are deleted after the DeviceCard destructor has run, so the
    // reference holds until then.
    record->setParent(card);
    if (!setup.status.empty())
        record->process_status_message(setup.status);
    if (!setup.data.empty())
        record->process_data_message(setup.data);
    // The floor: the size a card has on a full ward.
    if (!size.isValid())
        size = DeviceCardFloor::size();
    // Fixed, so the grid layout can't stretch cards with longer names. The typography below needs
    // the resolved size too: a default QSize() has a height of -1.
    card->setFixedSize(size);
    card->apply_scaled_typography(size.height());
    return card;
}

// A status message for a connected device. The offline card sends its own with connected set to
// false.
Json online(int battery, int rssi)
{
    return Json{{"event", "device_status"}, {"connected", true}, {"battery", battery}, {"rssi", rssi}};
}

// Has no parent, so whoever receives the host owns it. Its layout must stay a QGridLayout, because
// both shots static_cast to that.
QWidget *make_host()
{
    auto *host = new QWidget;
    host->setObjectName(QStringLiteral("card_shot_host"));
    auto *grid = new QGridLayout(host);
    grid->setContentsMargins(20, 20, 20, 20);
    grid->setSpacing(15);
    return host;
}

} // namespace

REGISTER_SHOT(card_states, [](ShotContext &context) -> QWidget * {
    QWidget *host = make_host();
    auto *grid = static_cast<QGridLayout *>(host->layout());
    // One status and one data message at most per card. The last two pass empty Json for both, so
    // they show a device never heard from, with and without a room.
    const CardSetup setups[] = {
        {"aa:bb:cc:00:00:01", Json{{"room_number", "8101"}, {"baby_name", "王小明"}, {"is_special_care", true}},
         online(86, -48), Json{{"temp", 36.6}, {"rr", 32}, {"wave", 0.6}, {"pos", "POS_FLAT"}, {"sleep", "sleep"}}},
        {"aa:bb:cc:00:00:02", Json{{"room_number", "8102"}, {"baby_name", "Emma Thompson"}}, online(60, -66),
         Json{{"temp", 36.9}, {"rr", 28}, {"wave", 2.4}, {"pos", "POS_LEFT"}}},
        {"aa:bb:cc:00:00:03", Json{{"room_number", "8103"}, {"baby_name", "李一二三四五六七八"}}, online(18, -82),
         Json{{"temp", 33.4}, {"rr", 30}, {"pos", "POS_FLAT"}, {"sleep", "unworn"}}},
        {"aa:bb:cc:00:00:04", Json{{"room_number", "A1"}, {"baby_name", "张朵朵"}}, online(45, -58),
         Json{{"temp", 36.4}, {"rr", 0}, {"wave", 0.0}, {"pos", "POS_FLAT"}}},
        {"aa:bb:cc:00:00:05", Json{{"room_number", "A2"}}, Json(), Json()},
        {"aa:bb:cc:00:00:06", Json::object(), Json(), Json()},
    };
    int i = 0;
    for (const CardSetup &setup : setups) {
        // Three to a row: index 4 lands in row 1, column 1.
        grid->addWidget(make_card(context, host, setup), i / 3, i % 3);
        ++i;
    }
    return host;
})

// One card of each look a nurse must tell apart, at the floor size: each
// priority in both flash phases, handled, ended, offline, sensor off, blocked.
REGISTER_SHOT(card_alarm, [](ShotContext &context) -> QWidget * {
    QWidget *host = make_host();
    auto *grid = static_cast<QGridLayout *>(host->layout());
    // Stopped so that no tick overwrites the flash phase that on_blink sets by hand on each card.
    CardTicker::shared().stop_all();
    const Json reading{{"temp", 36.8}, {"rr", 36}, {"wave", 0.8}, {"pos", "POS_FLAT"}, {"sleep", "sleep"}};
    int n = 0;
    // Every card starts online with the same normal reading; setup then changes its record or the
    // card. With weak set, an alarming card is drawn in the other flash phase.
    const auto add = [&](const char *room, const char *name, const std::function<void(DeviceCard *)> &setup,
                         bool weak = false) {
        // The number has two decimal digits: n = 0 ends in 01, n = 11 in 12. The array is named
        // because CardSetup keeps only a pointer into it.
        const QByteArray mac = QStringLiteral("aa:bb:cc:00:01:%1").arg(n + 1, 2, 10, QLatin1Char('0')).toLatin1();
        DeviceCard *card = make_card(context, host,
                                     CardSetup{mac.constData(), Json{{"room_number", room}, {"baby_name", name}},
                                               online(72, -55), reading});
        setup(card);
        // Setup has changed the record behind the card, so redraw before choosing the phase. A
        // card without an alarm priority gets no blink call.
        card->update_display();
        if (const auto priority = card->alarm_priority())
            card->on_blink(*priority, !weak);
        grid->addWidget(card, n / 4, n % 4);
        ++n;
    };
    // Triggers the alarm directly, with no readings or waiting. The type is captured by value
    // because the returned lambda runs after this call has ended.
    const auto raise = [](AlarmType type) {
        return [type](DeviceCard *card) { card->device_data.trigger_alarm(type, alarm_message_of(type)); };
    };
    add("8101", "王小明", [](DeviceCard *) {});
    add("8102", "李朵朵", raise(AlarmType::BREATHING_WEAK));
    add("8103", "张一一", raise(AlarmType::BREATHING_WEAK), true);
    add("8104", "陈安安", [](DeviceCard *card) {
        // Fever is raised through repeated readings, following the normal 36.8 already processed.
        for (int i = 0; i < 3; ++i)
            card->device_data.process_data_message(Json{{"temp", 39.1}});
        card->set_pending_count(2);
    });
    add("8105", "刘星辰", [](DeviceCard *card) {
        for (int i = 0; i < 3; ++i)
            card->device_data.process_data_message(Json{{"temp", 39.1}});
    }, true);
    add("8106", "孙乐乐", raise(AlarmType::BATTERY_LOW));
    add("8107", "赵可可", raise(AlarmType::SENSOR_UNWORN));
    add("8108", "周甜甜", [](DeviceCard *card) {
        for (int i = 0; i < 3; ++i)
            card->device_data.process_data_message(Json{{"temp", 39.1}});
        // Silencing comes after the readings, so there is an alarm to silence. It goes by
        // category, not by alarm type.
        card->device_data.silence_alarm_by_type(AlarmCategory::TEMPERATURE);
    });
    add("8109", "吴多多", [](DeviceCard *card) {
        // Raised and then cleared, which leaves an ended alarm, unlike a card that never had one.
        card->device_data.trigger_alarm(AlarmType::CHOKING, alarm_message_of(AlarmType::CHOKING));
        card->device_data.clear_alarm(AlarmType::CHOKING);
    });
    add("8110", "郑一诺", [](DeviceCard *card) {
        // make_card has already reported the device connected, so this is a lost connection with
        // earlier readings, not a device never seen.
        card->device_data.process_status_message(Json{{"event", "device_status"}, {"connected", false}});
    });
    add("8111", "欧阳一二三四五六七", [](DeviceCard *card) {
        // Blocked before the trigger, so the alarm arrives at a record that is already blocked.
        card->device_data.set_alarm_blocked(true);
        card->device_data.trigger_alarm(AlarmType::BREATHING_WEAK, alarm_message_of(AlarmType::BREATHING_WEAK));
    });
    // The pause is silenced before the fever arrives. They are different categories, so the card
    // holds a handled high alarm together with a newer medium one.
    add("8112", "Alexandra", [](DeviceCard *card) {
        card->device_data.trigger_alarm(AlarmType::BREATHING_WEAK, alarm_message_of(AlarmType::BREATHING_WEAK));
        card->device_data.silence_alarm_by_type(AlarmCategory::BREATHING_PAUSE);
        for (int i = 0; i < 3; ++i)
            card->device_data.process_data_message(Json{{"temp", 39.1}});
    });
    return host;
})
