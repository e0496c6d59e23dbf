#include "maintenance/clear_database.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <stdexcept>
#include <string>

#include "core/logger.h"
#include "http/answer.h"
#include "ingestion/status_map.h"
#include "json/json.h"
#include "maintenance/remove_listed.h"
#include "maintenance/replies.h"

namespace varnodel::maintenance {

namespace {

// Five statements, each committing on its own. The last one drops the
// AUTOINCREMENT counters so that the next id of each table is 1 again.
constexpr const char* kClearSQLite =
    "DELETE FROM capture_points;\n"
    "DELETE FROM data_x1;\n"
    "DELETE FROM data_y1;\n"
    "DELETE FROM data_y2;\n"
    "DELETE FROM sqlite_sequence WHERE name IN ('capture_points','data_x1','data_y1','data_y2');\n"
    "DELETE FROM capture_ranges;\n"
    "DELETE FROM capture_deletions;";

// All or nothing, and the serial sequences restart.
constexpr const char* kClearPostgres =
    "TRUNCATE TABLE capture_points, data_x1, data_y1, data_y2, capture_ranges, capture_deletions RESTART IDENTITY "
    "CASCADE;";

// Rows removed per step before the final statements on SQLite, where
// removing a whole large table at once would hold every instrument's frames
// for as long.
constexpr int64_t kClearStepRows = 16384;
constexpr const char* kStepTables[] = {"capture_points", "data_x1", "data_y1", "data_y2"};

}  // namespace

bool clearStep(storage::Conn& conn, std::string_view table) {
  const std::string t(table);
  storage::Transaction tx(conn);
  std::optional<int64_t> low;
  {
    auto rows = conn.query("SELECT MIN(id) FROM " + t);
    if (rows->next()) low = rows->nullableInt64(0);
  }
  if (low) conn.exec("DELETE FROM " + t + " WHERE id < ?", {*low + kClearStepRows});
  tx.commit();
  return low.has_value();
}

void clearCaptureTables(storage::Conn& conn) {
  conn.execScript(conn.dialect() == storage::Dialect::Postgres ? kClearPostgres : kClearSQLite);
}

namespace {

boost::asio::awaitable<void> clearAnswer(http::Context& ctx) {
  http::requireDatabase(storage::db);
  // On failure the status map stays as it was: nothing was cleared, or not
  // all of it.
  if (storage::db->dialect() == storage::Dialect::SQLite) {
    // Most rows go in short steps that let frames through; the statements
    // below then remove what is left and restart the numbering.
    const auto start = std::chrono::steady_clock::now();
    auto lastReport = start;
    for (const char* table : kStepTables) {
      for (;;) {
        const bool more = co_await storage::db->run([table](storage::Conn& c) { return clearStep(c, table); });
        if (!more) break;
        if (std::chrono::steady_clock::now() - lastReport > std::chrono::seconds(5)) {
          lastReport = std::chrono::steady_clock::now();
          logLine(std::string("clearing the database: emptying ") + table);
        }
      }
    }
    if (lastReport != start) logLine("clearing the database: removing what is left");
  }
  co_await storage::db->run([](storage::Conn& c) { clearCaptureTables(c); });
  ingestion::snLast_tcpmsgs.setAll(ingestion::kStatusAxisWanted);
  try {
    co_await reclaimSpace();
  } catch (const std::exception& e) {
    logLine(std::string("clearing the database: giving freed space back failed: ") + e.what());
  }
  ctx.res.status = 200;
  ctx.res.body = json::encode(StatusReply{"database cleared"});
}

}  // namespace

boost::asio::awaitable<void> clearDatabaseHandler(http::Context& ctx) { co_await http::answer(ctx, clearAnswer(ctx)); }

}  // namespace varnodel::maintenance
