#pragma once
// Retention: whole batches whose newest header row was stored longer ago than
// the configured number of days are removed, oldest first, in short steps.
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "storage/database.h"

namespace varnodel::maintenance {

// Batches whose newest capture_points row is older than `days` (by
// created_at), oldest first, at most `limit`, leaving out `spared` (the
// batches that still receive frames) and lists them for removal, in one
// transaction. Reads by the created_at index: the cost follows the number of
// old header rows, not the size of the database.
std::vector<int64_t> listExpiredBatches(storage::Conn& conn, double days, const std::vector<int64_t>& spared,
                                        int64_t limit);

struct SweepResult {
  int64_t batches = 0;
  int64_t rows = 0;
  int64_t ms = 0;
};

// One sweep: lists and removes expired batches until none is left, then gives
// freed SQLite pages back. Logs "retention sweep: ..." with what it removed
// and how long it took.
boost::asio::awaitable<SweepResult> retentionSweep(double days);

// Sweeps shortly after start and then every `intervalSeconds`, for ever. A
// failing sweep is logged; the next one tries again.
boost::asio::awaitable<void> retentionLoop(double days, int64_t intervalSeconds);

}  // namespace varnodel::maintenance
