#pragma once

#include "utils/json.h"

#include <QString>

#include <SQLiteCpp/Column.h>

#include <optional>

// A nullable column as an optional value: NULL reads as nothing, text as
// UTF-8, and a JSON column that does not parse as nothing too.
namespace db {

inline std::optional<QString> opt_text(const SQLite::Column &column)
{
    if (column.isNull())
        return std::nullopt;
    return QString::fromUtf8(column.getText(), column.getBytes());
}

inline std::optional<double> opt_double(const SQLite::Column &column)
{
    if (column.isNull())
        return std::nullopt;
    return column.getDouble();
}

inline std::optional<Json> opt_json(const SQLite::Column &column)
{
    if (column.isNull())
        return std::nullopt;
    const char *text = column.getText();
    Json parsed = Json::parse(text, text + column.getBytes(), nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

} // namespace db
