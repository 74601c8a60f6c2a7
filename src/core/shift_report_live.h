#pragma once

#include "core/shift_report.h"
#include "utils/json.h"

#include <QStringList>

class DeviceHub;

// What only the running dashboard knows, for a report request: the devices
// in the given (room) order with link state, last sign of life and running
// silences, block and mute, and the centre's names from the user information.
// GUI thread, like the records it reads.
ReportRequest live_report_request(const DeviceHub &hub, const QStringList &room_order, const Json &user_info,
                                  const QString &db_path);
