#pragma once

#include "db/busy_timeout.h"

#include <QString>

#include <SQLiteCpp/Database.h>

// The history schema: the tables and three indexes. The migration's
// baseline step and the data store's initialisation both build it from here,
// so a file made by either path has the same layout.
namespace db {

// A connection with the busy timeout set, for use on the opening thread
// only. With create, a missing file is made.
SQLite::Database open_database(const QString &path, bool create = false);

// journal_mode WAL, synchronous NORMAL and statement journals in memory;
// failures are ignored (SQLite refuses the journal-mode change inside a
// transaction).
void set_bulk_pragmas(SQLite::Database &db);

// Creates what is missing: tables, the event columns of an older
// alarm_history, then the indexes; minute summaries of an older layout are
// dropped and the table made anew. Runs inside the caller's transaction.
void create_schema(SQLite::Database &db);

// device_data_minute has the layout the report reads (false when missing).
bool minute_summaries_current(SQLite::Database &db);

// Adds each missing event column of alarm_history; a failing addition is
// skipped and the next one tried.
void ensure_alarm_history_columns(SQLite::Database &db);

// Creates the processing log when missing (status changes may meet a file
// that lost it).
void create_process_log_table(SQLite::Database &db);

} // namespace db
