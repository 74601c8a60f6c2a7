// Device cards: a strip of cards in their everyday states, and one card in
// its alarm look with open to-dos.
#include "shot_registry.h"

#include "core/settings.h"
#include "models/device_data.h"
#include "ui/card/card_ticker.h"
#include "ui/card/device_card.h"
#include "utils/json.h"

#include <QGridLayout>
#include <QTimer>
#include <QWidget>

namespace {

struct CardSetup
{
    const char *mac;
    Json info;
    Json status; // empty: never connected
    Json data;
};

// The record becomes the card's child, so the runner's delete of the host
// takes both.
DeviceCard *make_card(ShotContext &context, QWidget *host, const CardSetup &setup, int height)
{
    auto *record = new DeviceData(QString::fromLatin1(setup.mac), setup.info, &context.settings);
    auto *card = new DeviceCard(*record, host, &context.settings);
    record->setParent(card);
    if (!setup.status.empty())
        record->process_status_message(setup.status);
    if (!setup.data.empty())
        record->process_data_message(setup.data);
    card->setFixedSize(static_cast<int>(height / 0.78), height);
    card->apply_scaled_typography(height);
    return card;
}

Json online(int battery, int rssi)
{
    return Json{{"event", "device_status"}, {"connected", true}, {"battery", battery}, {"rssi", rssi}};
}

QWidget *make_host()
{
    auto *host = new QWidget;
    host->setObjectName(QStringLiteral("card_shot_host"));
    auto *grid = new QGridLayout(host);
    grid->setContentsMargins(20, 20, 20, 20);
    grid->setSpacing(15);
    return host;
}

// Freezes the frame in its alarm phase for the picture.
void show_alarm_look(DeviceCard *card)
{
    CardTicker::shared().stop_all();
    if (const auto priority = card->alarm_priority())
        card->on_blink(*priority, true);
}

} // namespace

REGISTER_SHOT(card_states, [](ShotContext &context) -> QWidget * {
    QWidget *host = make_host();
    auto *grid = static_cast<QGridLayout *>(host->layout());
    const CardSetup setups[] = {
        {"aa:bb:cc:00:00:01", Json{{"room_number", "101"}, {"baby_name", "王小明"}, {"is_special_care", true}},
         online(86, -48), Json{{"temp", 36.6}, {"rr", 32}, {"wave", 0.6}, {"pos", "POS_FLAT"}, {"sleep", "sleep"}}},
        {"aa:bb:cc:00:00:02", Json{{"room_number", "102"}, {"baby_name", "Emma Thompson"}}, online(60, -66),
         Json{{"temp", 36.9}, {"rr", 28}, {"wave", 2.4}, {"pos", "POS_LEFT"}}},
        {"aa:bb:cc:00:00:03", Json{{"room_number", "103"}, {"baby_name", "李一二三四五六七八"}}, online(18, -82),
         Json{{"temp", 33.4}, {"rr", 30}, {"pos", "POS_FLAT"}, {"sleep", "unworn"}}},
        {"aa:bb:cc:00:00:04", Json{{"room_number", "A1"}, {"baby_name", "张朵朵"}}, online(45, -58),
         Json{{"temp", 36.4}, {"rr", 0}, {"wave", 0.0}, {"pos", "POS_FLAT"}}},
        {"aa:bb:cc:00:00:05", Json{{"room_number", "A2"}}, Json(), Json()},
        {"aa:bb:cc:00:00:06", Json::object(), Json(), Json()},
    };
    int i = 0;
    for (const CardSetup &setup : setups) {
        grid->addWidget(make_card(context, host, setup, 180), i / 3, i % 3);
        ++i;
    }
    return host;
})

REGISTER_SHOT(card_alarm, [](ShotContext &context) -> QWidget * {
    QWidget *host = make_host();
    auto *grid = static_cast<QGridLayout *>(host->layout());
    const CardSetup setup{"aa:bb:cc:00:00:07", Json{{"room_number", "205"}, {"baby_name", "陈安安"}},
                        online(72, -55), Json{{"temp", 38.7}, {"rr", 36}, {"wave", 0.8}, {"pos", "POS_LIEDOWN"}}};
    DeviceCard *card = make_card(context, host, setup, 250);
    card->device_data._trigger_alarm(AlarmType::HIGH_TEMP, alarm_message_of(AlarmType::HIGH_TEMP));
    card->_pending_count = 2;
    card->update_display();
    show_alarm_look(card);
    grid->addWidget(card, 0, 0);
    return host;
})
