#pragma once
// Opening the process-wide database handle from the loaded configuration.
#include "core/config.h"
#include "storage/database.h"

namespace varnodel::storage {

// Sets globalConfig, opens and pings the configured database, sets `db` and
// prepares it (prepareDatabase), and opens the read pool `dbRead` where reads
// and writes can run side by side. Throws std::runtime_error (DbError for
// database faults) with the text that start-up reports.
void initDBWithConfig(const Config& cfg);

// Everything start-up does to an open database: creates the tables; on
// PostgreSQL widens 32-bit ids to bigint; builds what keyed reads need and
// finishes removals an earlier run left unfinished.
void prepareDatabase(Conn& conn);

// Connections of the read pool.
constexpr size_t kReadConnections = 2;

// Whether other connections can read the database while this one writes
// without either waiting: PostgreSQL, or SQLite in WAL mode on a named file.
// With SQLite's rollback journal a reader can make the writer's commit fail
// after the busy time-out, so reads and writes stay on one connection there.
bool sharesWithReaders(Conn& conn);

}  // namespace varnodel::storage
