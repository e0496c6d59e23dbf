#include "maintenance/clear_database.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "core/config.h"
#include "ingestion/status_map.h"
#include "json/json.h"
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
    "DELETE FROM sqlite_sequence WHERE name IN ('capture_points','data_x1','data_y1','data_y2');";

// All or nothing, and the serial sequences restart.
constexpr const char* kClearPostgres =
    "TRUNCATE TABLE capture_points, data_x1, data_y1, data_y2 RESTART IDENTITY CASCADE;";

}  // namespace

void clearCaptureTables(storage::Conn& conn, const std::string& dbType) {
  if (dbType == "sqlite") {
    conn.execScript(kClearSQLite);
  } else if (dbType == "postgres") {
    conn.execScript(kClearPostgres);
  } else {
    throw std::runtime_error("不支持的数据库类型: " + dbType);
  }
}

boost::asio::awaitable<void> clearDatabaseHandler(http::Context& ctx) {
  if (!storage::db) {
    ctx.res.error(500, "数据库未初始化");
    co_return;
  }
  try {
    co_await storage::db->run([](storage::Conn& c) { clearCaptureTables(c, globalConfig.DBType); });
  } catch (const std::exception& e) {
    // The status map stays as it was: nothing was cleared, or not all of it.
    ctx.res.error(500, e.what());
    co_return;
  }
  ingestion::snLast_tcpmsgs.setAll(ingestion::kStatusAxisWanted);
  ctx.res.status = 200;
  ctx.res.body = json::encode(StatusReply{"database cleared"});
}

}  // namespace varnodel::maintenance
