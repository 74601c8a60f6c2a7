#pragma once

// Apart from the schema so that headers above the data layer can name it
// without pulling in the database library.
namespace db {

// Every connection waits this long on a lock held by another one.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

} // namespace db
