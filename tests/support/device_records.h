#pragma once

#include "utils/json.h"

#include <QString>

// Device-list entries as the centre's server sends them, for tests that add
// devices the way the start-up does.
inline QString mac_of(int i)
{
    return QStringLiteral("a4:c1:38:00:%1:%2").arg(i / 256, 2, 16, QLatin1Char('0')).arg(i % 256, 2, 16, QLatin1Char('0'));
}

// room: a JSON string, or null for an entry without a room number.
inline Json device_info(const QString &mac, const Json &room)
{
    Json record = {{"id", 1}, {"mac_address", jsonutil::ss(mac)}, {"baby_name", "宝宝"}, {"baby_birthday", "2025-11-20"}};
    if (!room.is_null())
        record["room_number"] = room;
    return record;
}
