#pragma once

#include "utils/json.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

// Texts of the device detail window that do not depend on a widget.
namespace detail_format {

// The window's own palette, by theme; any other name takes "light".
const QHash<QString, QString> &modern_colors(const QString &theme);

// The header's posture name of a code ("POS_LEFT" "左侧卧"); "未知" for any other code.
QString posture_name(const QString &code);
// The posture axis, top to bottom.
const QStringList &posture_order();
// The axis value 0..7 of a posture name, or nullopt for a name off the axis.
std::optional<int> posture_axis_value(const QString &name);
// Chart value of a stored or in-memory posture entry: a code through the
// header table, any other text unchanged, any other value as its text.
std::optional<int> posture_axis_value_of(const Json &value);

// Hours between two labels of a day's time axis whose plot is plot_width
// wide, when one label with the air it needs on both sides takes
// label_width: the smallest of 1, 2, 3, 4, 6, 8, 12 and 24 whose labels do
// not touch.
int hour_label_step(double plot_width, int label_width);

// The breathing-wave reading of an event snapshot.
QString wave_text(const Json &wave);
// "姿态: … | 体温: …°C | 呼吸率: …次/分 | 呼吸图谱: …", the parts present.
QString snapshot_line(const Json &health_data);
// "ID: " and the first eight characters of the identifier, then "...".
QString short_id(const std::optional<QString> &event_id);
// The processing log's action as shown.
QString action_text(const QString &action);

} // namespace detail_format
