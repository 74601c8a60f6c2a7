#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <memory>

// The C interface for loops over many rows: the wrapper's per-column objects
// cost more than the rest of a row's work.
namespace db {

using RawStatement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)>;

inline RawStatement prepare_raw(SQLite::Database &db, const char *sql)
{
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db.getHandle(), sql, -1, &raw, nullptr) != SQLITE_OK)
        throw SQLite::Exception(db.getHandle(), sqlite3_errcode(db.getHandle()));
    return RawStatement(raw, sqlite3_finalize);
}

// True with a row, false when done; throws on failure.
inline bool next_raw_row(SQLite::Database &db, sqlite3_stmt *raw)
{
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    throw SQLite::Exception(db.getHandle(), rc);
}

} // namespace db
