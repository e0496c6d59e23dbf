#pragma once
// Giving freed database pages back to the file system.
#include <cstdint>

#include "storage/database.h"

namespace varnodel::storage {

// Pages given back per step: a few megabytes, a few milliseconds of work.
constexpr int64_t kReclaimPages = 1024;

// SQLite in incremental auto-vacuum mode (new databases): gives up to `pages`
// free pages back and returns how many are still free. 0 otherwise (other
// SQLite databases reuse freed pages for new rows; PostgreSQL's autovacuum
// does the same for its tables).
int64_t reclaimSpaceStep(Conn& conn, int64_t pages = kReclaimPages);

}  // namespace varnodel::storage
