#pragma once
// Opening the process-wide database handle from the loaded configuration.
#include "core/config.h"
#include "storage/database.h"

namespace varnodel::storage {

// Sets globalConfig, opens and pings the configured database, sets `db` and
// prepares it (prepareDatabase). Throws std::runtime_error (DbError for
// database faults) with the text that start-up reports.
void initDBWithConfig(const Config& cfg);

// Everything start-up does to an open database: creates the tables; on
// PostgreSQL widens 32-bit ids to bigint; builds what keyed reads need and
// finishes removals an earlier run left unfinished.
void prepareDatabase(Conn& conn);

}  // namespace varnodel::storage
