#pragma once
// Opening the process-wide database handle from the loaded configuration.
#include "core/config.h"

namespace varnodel::storage {

// Sets globalConfig, opens and pings the configured database, sets `db` and
// creates the tables; on PostgreSQL it then widens 32-bit ids to bigint. Throws std::runtime_error (DbError for database faults)
// with the text that start-up reports.
void initDBWithConfig(const Config& cfg);

}  // namespace varnodel::storage
