#pragma once
// SQLite connection of the pool (internal to the storage layer).
#include <memory>
#include <string>

#include "storage/database.h"

namespace varnodel::storage {

// Opens the database named by `dsn` (a file name, an SQLite URI, or empty for
// a private temporary database), applies the busy time-out and the URI
// options, and pings it. Throws DbError with the engine's text.
std::unique_ptr<Conn> openSqliteConn(const std::string& dsn);

// A read-only connection to the same database, for the read pool of a WAL
// database: no pragmas, no checkpoints, the busy time-out only.
std::unique_ptr<Conn> openSqliteReader(const std::string& dsn);

}  // namespace varnodel::storage
