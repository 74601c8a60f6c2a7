#pragma once

#include "utils/json.h"

#include <QDateTime>
#include <QString>

#include <optional>

// Rows of the history as the program reads them back. Nullable columns read
// as std::nullopt; times are local.

struct DataPoint // a reading with its extra data
{
    QDateTime timestamp;
    std::optional<double> value;
    std::optional<Json> data; // parsed json_data, only when it parses
};

struct ChartPoint // a reading kept for a chart
{
    QDateTime timestamp;
    std::optional<double> value;
};

struct AlarmRecord // an alarm event
{
    QDateTime timestamp;
    QString alarm_type;
    std::optional<QString> message;
    std::optional<QString> event_id;
    std::optional<QString> metric_type;
    std::optional<QString> metric_value_raw;
    std::optional<QString> metric_value_text;
    std::optional<QString> status;
    std::optional<Json> health_data; // parsed snapshot, only when it parses
};

struct ProcessLogRecord // an action on an alarm event, with its event's text
{
    QDateTime timestamp; // time of the action
    std::optional<QString> action;
    std::optional<QString> event_id;
    std::optional<QString> message;
    std::optional<QString> metric_type;
    std::optional<QString> metric_value_text;
    QString station; // the station that took the action; empty: this one
};
