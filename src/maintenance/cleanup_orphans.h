#pragma once
// /api/cleanup_orphan_batches: removes incomplete batches. Three routines run
// in this order, each choosing its batches in a transaction of its own and
// listing them for removal; the listed batches are then removed in short
// steps that let frames through:
//   cleanupBatchWithoutYData  axis values but no data values
//   cleanupBatchWithoutXData  data values but no axis values
//   cleanupZeroXDataBatches   axis values that are all zero
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http_types.h"
#include "storage/database.h"

namespace varnodel::maintenance {

// A routine's failure; what() is the whole message, e.g.
// "删除 data_y1 失败: <database text>".
class CleanupError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Each chooses and lists its batches in one transaction on `conn` and returns
// them; throws CleanupError on failure, its transaction rolled back.
std::vector<int64_t> cleanupBatchWithoutYData(storage::Conn& conn);
std::vector<int64_t> cleanupBatchWithoutXData(storage::Conn& conn);
std::vector<int64_t> cleanupZeroXDataBatches(storage::Conn& conn);

boost::asio::awaitable<void> cleanupAllOrphansHandler(http::Context& ctx);
// GET /api/cleanup_orphan_batches/preview: the batch counters the clean-up
// would remove, by reason, without removing anything.
boost::asio::awaitable<void> cleanupPreviewHandler(http::Context& ctx);

}  // namespace varnodel::maintenance
