#include "maintenance/cleanup_orphans.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/logger.h"
#include "http/answer.h"
#include "json/json.h"
#include "maintenance/remove_listed.h"
#include "maintenance/replies.h"
#include "storage/batch_deletion.h"
#include "storage/capture_writer.h"
#include "storage/database.h"

namespace varnodel::maintenance {

namespace {

// The selections read the range directory, which has an entry for every
// batch and series that has value rows, instead of the value tables.
constexpr const char* kSelectWithoutY =
    "SELECT DISTINCT cp.batch_counter FROM capture_points cp "
    "WHERE EXISTS (SELECT 1 FROM capture_ranges r WHERE r.batch_counter = cp.batch_counter AND r.series = 0) "
    "AND NOT EXISTS (SELECT 1 FROM capture_ranges r WHERE r.batch_counter = cp.batch_counter AND r.series = 1) "
    "AND NOT EXISTS (SELECT 1 FROM capture_ranges r WHERE r.batch_counter = cp.batch_counter AND r.series = 2)";

constexpr const char* kSelectWithoutX =
    "SELECT DISTINCT cp.batch_counter FROM capture_points cp "
    "WHERE EXISTS (SELECT 1 FROM capture_ranges r WHERE r.batch_counter = cp.batch_counter AND r.series = 1) "
    "AND NOT EXISTS (SELECT 1 FROM capture_ranges r WHERE r.batch_counter = cp.batch_counter AND r.series = 0)";

// Each axis entry keeps the smallest and largest of its values as the engine
// orders them.
constexpr const char* kSelectZeroX =
    "SELECT batch_counter FROM capture_ranges WHERE series = 0 GROUP BY batch_counter "
    "HAVING MAX(vmax) = 0 AND MIN(vmin) = 0";

struct Routine {
  const char* select;
  const char* selectFailed;
};

// What each selection finds has rows only in the tables its routine names,
// so removing the whole batch removes exactly those.
const Routine kWithoutY{kSelectWithoutY, "查询孤立 batch_counter 失败: "};
const Routine kWithoutX{kSelectWithoutX, "查询孤立 batch_counter 失败: "};
const Routine kZeroX{kSelectZeroX, "查询全零批次失败: "};

CleanupError wrap(const char* prefix, const std::exception& cause) {
  return CleanupError(std::string(prefix) + cause.what());
}

// Reads every row of `rows` with `read`; stream errors are the selection's.
template <class F>
void readAll(storage::Rows& rows, const Routine& r, F&& read) {
  for (;;) {
    // An error that ends the stream early is the selection failing, not the
    // end of the list: removing only the counters read so far would be
    // reported as a complete clean-up.
    try {
      if (!rows.next()) break;
    } catch (const std::exception& e) {
      throw wrap(r.selectFailed, e);
    }
    try {
      read(rows);
    } catch (const std::exception& e) {
      throw wrap("扫描 batch_counter 失败: ", e);
    }
  }
}

std::vector<int64_t> selectCounters(storage::Conn& conn, const Routine& r) {
  std::vector<int64_t> counters;
  std::unique_ptr<storage::Rows> rows;
  try {
    rows = conn.query(r.select);
  } catch (const std::exception& e) {
    throw wrap(r.selectFailed, e);
  }
  readAll(*rows, r, [&](storage::Rows& row) { counters.push_back(row.int64(0)); });
  return counters;
}

void commit(storage::Transaction& tx) {
  try {
    tx.commit();
  } catch (const std::exception& e) {
    throw CleanupError(e.what());
  }
}

std::vector<int64_t> runRoutine(storage::Conn& conn, const Routine& r) {
  std::optional<storage::Transaction> tx;
  try {
    tx.emplace(conn);
  } catch (const std::exception& e) {
    throw wrap("开始事务失败: ", e);
  }
  // From here every way out but a commit rolls back (Transaction's destructor).
  std::vector<int64_t> counters = selectCounters(conn, r);
  // A device's current batch is spared: one whose axis frame is stored and
  // whose first data frame is yet to come would look like a batch without
  // data values, and removing it would lose every frame the device sends
  // under it afterwards. Read after the selection, so that a batch seen there
  // is already known as current.
  const std::vector<int64_t> current = storage::snLastBatch.batches();
  std::erase_if(counters, [&](int64_t b) { return std::find(current.begin(), current.end(), b) != current.end(); });
  try {
    storage::listForDeletion(conn, counters);
  } catch (const std::exception& e) {
    throw wrap("删除 capture_points 失败: ", e);
  }
  commit(*tx);
  return counters;
}

using RoutineFn = std::vector<int64_t> (*)(storage::Conn&);

// What each routine would remove, read without removing anything.
std::vector<int64_t> wouldRemove(storage::Conn& conn, const Routine& r) {
  std::unique_ptr<storage::Rows> rows;
  try {
    rows = conn.query(r.select);
  } catch (const std::exception& e) {
    throw wrap(r.selectFailed, e);
  }
  std::vector<int64_t> counters;
  readAll(*rows, r, [&](storage::Rows& row) { counters.push_back(row.int64(0)); });
  const std::vector<int64_t> current = storage::snLastBatch.batches();
  std::erase_if(counters, [&](int64_t b) { return std::find(current.begin(), current.end(), b) != current.end(); });
  std::sort(counters.begin(), counters.end());
  return counters;
}

struct PreviewReply {
  std::vector<int64_t> WithoutData;
  std::vector<int64_t> WithoutAxis;
  std::vector<int64_t> ZeroAxis;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("without_data", &PreviewReply::WithoutData),
                           json::field("without_axis", &PreviewReply::WithoutAxis),
                           json::field("zero_axis", &PreviewReply::ZeroAxis));
  }
};

}  // namespace

std::vector<int64_t> cleanupBatchWithoutYData(storage::Conn& conn) { return runRoutine(conn, kWithoutY); }
std::vector<int64_t> cleanupBatchWithoutXData(storage::Conn& conn) { return runRoutine(conn, kWithoutX); }
std::vector<int64_t> cleanupZeroXDataBatches(storage::Conn& conn) { return runRoutine(conn, kZeroX); }

namespace {

boost::asio::awaitable<void> cleanupAnswer(http::Context& ctx) {
  struct Step {
    RoutineFn fn;
    const char* failed;
  };
  static constexpr Step kSteps[] = {
      {cleanupBatchWithoutYData, "清理无Y数据批次失败: "},
      {cleanupBatchWithoutXData, "清理无X数据批次失败: "},
      {cleanupZeroXDataBatches, "清理全零X数据批次失败: "},
  };
  if (!storage::db) throw http::HttpError{500, std::string(kSteps[0].failed) + std::string(http::kNoDatabase)};
  for (const Step& step : kSteps) {
    try {
      const RoutineFn fn = step.fn;
      std::vector<int64_t> found = co_await storage::db->run([fn](storage::Conn& c) { return fn(c); });
      if (!found.empty()) co_await removeListed("orphan clean-up", std::move(found));
    } catch (const std::exception& e) {
      throw http::HttpError{500, std::string(step.failed) + e.what()};
    }
  }
  try {
    co_await reclaimSpace();
  } catch (const std::exception& e) {
    logLine(std::string("orphan clean-up: giving freed space back failed: ") + e.what());
  }
  ctx.res.json(json::encode(MessageReply{"所有孤立批次清理完成"}));
}

boost::asio::awaitable<void> previewAnswer(http::Context& ctx) {
  http::requireDatabase(storage::db);
  PreviewReply reply = co_await storage::db->run([](storage::Conn& c) {
    return PreviewReply{wouldRemove(c, kWithoutY), wouldRemove(c, kWithoutX), wouldRemove(c, kZeroX)};
  });
  ctx.res.json(json::encode(reply));
}

}  // namespace

boost::asio::awaitable<void> cleanupAllOrphansHandler(http::Context& ctx) {
  co_await http::answer(ctx, cleanupAnswer(ctx));
}

boost::asio::awaitable<void> cleanupPreviewHandler(http::Context& ctx) {
  co_await http::answer(ctx, previewAnswer(ctx));
}

}  // namespace varnodel::maintenance
