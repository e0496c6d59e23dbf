#pragma once
// /api/cleanup_orphan_batches: removes incomplete batches. Three routines run
// in this order, each in a transaction of its own, so a failing routine undoes
// only its own removals:
//   cleanupBatchWithoutYData  axis values but no data values, except the
//                             current batch of a device (snLastBatch), whose
//                             data frames may still be on their way
//   cleanupBatchWithoutXData  data values but no axis values
//   cleanupZeroXDataBatches   axis values that are all zero
#include <stdexcept>

#include <boost/asio/awaitable.hpp>

#include "core/http_types.h"
#include "storage/database.h"

namespace varnodel::maintenance {

// A routine's failure; what() is the whole message, e.g.
// "删除 data_y1 失败: <database text>".
class CleanupError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Each runs one transaction on `conn` and throws CleanupError on failure, its
// transaction rolled back. The IN-lists use the placeholders of
// globalConfig.DBType ("?" on "sqlite", "$1,$2,..." otherwise).
void cleanupBatchWithoutYData(storage::Conn& conn);
void cleanupBatchWithoutXData(storage::Conn& conn);
void cleanupZeroXDataBatches(storage::Conn& conn);

boost::asio::awaitable<void> cleanupAllOrphansHandler(http::Context& ctx);

}  // namespace varnodel::maintenance
