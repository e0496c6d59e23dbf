#pragma once
// Works through the batches listed for removal (storage/batch_deletion.h),
// one short step per database job, so that frames are stored in between.
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace varnodel::maintenance {

struct RemovalTotals {
  int64_t batches = 0;
  int64_t rows = 0;  // value rows
  int64_t ms = 0;
};

// Removes the listed `batches` in ascending order. Logs a progress line every
// 5 s and, when anything was removed and `what` is given, a closing line
// naming it. Throws
// storage::DeletionError when a step fails; the batch stays listed.
boost::asio::awaitable<RemovalTotals> removeListed(const char* what, std::vector<int64_t> batches);

// Gives freed SQLite pages back to the file system, a few megabytes per
// database job (storage/space.h).
boost::asio::awaitable<void> reclaimSpace();

}  // namespace varnodel::maintenance
