#include "maintenance/cleanup_orphans.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "json/json.h"
#include "maintenance/replies.h"
#include "storage/database.h"

namespace varnodel::maintenance {

namespace {

constexpr const char* kSelectWithoutY =
    "SELECT DISTINCT cp.batch_counter FROM capture_points cp "
    "INNER JOIN data_x1 dx ON cp.batch_counter = dx.batch_counter "
    "WHERE NOT EXISTS (SELECT 1 FROM data_y1 y1 WHERE y1.batch_counter = cp.batch_counter) "
    "AND NOT EXISTS (SELECT 1 FROM data_y2 y2 WHERE y2.batch_counter = cp.batch_counter)";

constexpr const char* kSelectWithoutX =
    "SELECT DISTINCT cp.batch_counter FROM capture_points cp "
    "INNER JOIN data_y1 y1 ON cp.batch_counter = y1.batch_counter "
    "WHERE NOT EXISTS (SELECT 1 FROM data_x1 dx WHERE dx.batch_counter = cp.batch_counter)";

constexpr const char* kSelectZeroX =
    "SELECT batch_counter FROM data_x1 GROUP BY batch_counter "
    "HAVING MAX(data_value) = 0 AND MIN(data_value) = 0";

struct Deletion {
  const char* prefix;  // the DELETE up to the IN-list
  const char* failed;  // message prefix when it fails
};

constexpr Deletion kDelCp{"DELETE FROM capture_points WHERE batch_counter IN (", "删除 capture_points 失败: "};
constexpr Deletion kDelX{"DELETE FROM data_x1 WHERE batch_counter IN (", "删除 data_x1 失败: "};
constexpr Deletion kDelY1{"DELETE FROM data_y1 WHERE batch_counter IN (", "删除 data_y1 失败: "};
constexpr Deletion kDelY2{"DELETE FROM data_y2 WHERE batch_counter IN (", "删除 data_y2 失败: "};

struct Routine {
  const char* select;
  const char* selectFailed;
  std::vector<Deletion> deletions;  // in this order
};

// A batch still being captured is not spared: an axis frame whose first data
// frame is yet to come counts as a batch without data values, and the data
// frames that follow form a batch without axis values for the next run.
const Routine kWithoutY{kSelectWithoutY, "查询孤立 batch_counter 失败: ", {kDelCp, kDelX}};
const Routine kWithoutX{kSelectWithoutX, "查询孤立 batch_counter 失败: ", {kDelCp, kDelY1, kDelY2}};
const Routine kZeroX{kSelectZeroX, "查询全零批次失败: ", {kDelCp, kDelX, kDelY1, kDelY2}};

CleanupError wrap(const char* prefix, const std::exception& cause) {
  return CleanupError(std::string(prefix) + cause.what());
}

// "?,?,?" on SQLite, "$1,$2,$3" otherwise. Built from positions only: no value
// ever becomes SQL text.
std::string inList(size_t n) {
  const bool sqlite = globalConfig.DBType == "sqlite";
  std::string list;
  for (size_t i = 1; i <= n; ++i) {
    if (i > 1) list.push_back(',');
    if (sqlite) {
      list.push_back('?');
    } else {
      list.push_back('$');
      list += std::to_string(i);
    }
  }
  return list;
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

std::vector<int64_t> selectCounters(storage::Transaction& tx, const Routine& r) {
  std::vector<int64_t> counters;
  std::unique_ptr<storage::Rows> rows;
  try {
    rows = tx.query(r.select);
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

void runRoutine(storage::Conn& conn, const Routine& r) {
  std::optional<storage::Transaction> tx;
  try {
    tx.emplace(conn);
  } catch (const std::exception& e) {
    throw wrap("开始事务失败: ", e);
  }
  // From here every way out but a commit rolls back (Transaction's destructor).
  std::vector<int64_t> counters = selectCounters(*tx, r);
  if (counters.empty()) {
    commit(*tx);
    return;
  }

  std::vector<storage::Param> params(counters.begin(), counters.end());
  const std::string list = inList(counters.size());
  for (const Deletion& d : r.deletions) {
    const std::string sql = tx->rebindQuery(std::string(d.prefix) + list + ")");
    try {
      tx->exec(sql, params);
    } catch (const std::exception& e) {
      throw wrap(d.failed, e);
    }
  }
  commit(*tx);
}

using RoutineFn = void (*)(storage::Conn&);

boost::asio::awaitable<void> runOnDb(RoutineFn fn) {
  if (!storage::db) throw CleanupError("数据库未初始化");
  co_await storage::db->run([fn](storage::Conn& c) { fn(c); });
}

}  // namespace

void cleanupBatchWithoutYData(storage::Conn& conn) { runRoutine(conn, kWithoutY); }
void cleanupBatchWithoutXData(storage::Conn& conn) { runRoutine(conn, kWithoutX); }
void cleanupZeroXDataBatches(storage::Conn& conn) { runRoutine(conn, kZeroX); }

boost::asio::awaitable<void> cleanupAllOrphansHandler(http::Context& ctx) {
  struct Step {
    RoutineFn fn;
    const char* failed;
  };
  static constexpr Step kSteps[] = {
      {cleanupBatchWithoutYData, "清理无Y数据批次失败: "},
      {cleanupBatchWithoutXData, "清理无X数据批次失败: "},
      {cleanupZeroXDataBatches, "清理全零X数据批次失败: "},
  };
  for (const Step& step : kSteps) {
    try {
      co_await runOnDb(step.fn);
    } catch (const std::exception& e) {
      ctx.res.error(500, std::string(step.failed) + e.what());
      co_return;
    }
  }
  ctx.res.json(json::encode(MessageReply{"所有孤立批次清理完成"}));
}

}  // namespace varnodel::maintenance
