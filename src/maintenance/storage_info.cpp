/*
 * Answers /api/storage. readStorageInfo reads the database size and the earliest and latest
 * non-null created_at of capture_points in one read job. infoAnswer writes these as JSON together
 * with the configured retention settings.
 */
#include "maintenance/storage_info.h"

#include <exception>
#include <string>

#include "core/config.h"
#include "http/answer.h"
#include "json/json.h"

namespace varnodel::maintenance {

StorageInfo readStorageInfo(storage::Conn& conn) {
  const bool sqlite = conn.dialect() == storage::Dialect::SQLite;
  StorageInfo info;
  // SQLite multiplies page count by page size, for example 2500 pages of 4096 bytes give 10240000
  // bytes. PostgreSQL asks the server for the current database's size.
  info.sizeBytes = conn.queryRow(sqlite ? "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()"
                                        : "SELECT pg_database_size(current_database())",
                                 {}, [](storage::Rows& r) { return r.int64(0); });
  // The PostgreSQL timestamp is cast to text so that both dialects return a string.
  const std::string column = sqlite ? "created_at" : "CAST(created_at AS TEXT)";
  auto end = [&](const char* order) -> std::optional<std::string> {
    auto rows = conn.query("SELECT " + column + " FROM capture_points WHERE created_at IS NOT NULL ORDER BY created_at " +
                           order + " LIMIT 1");
    // No row means no stored created_at; the optional then stays empty and is written as null.
    if (!rows->next()) return std::nullopt;
    return rows->nullableText(0);
  };
  info.oldest = end("ASC");
  info.newest = end("DESC");
  return info;
}

namespace {

boost::asio::awaitable<void> infoAnswer(http::Context& ctx) {
  http::requireDatabase(storage::db);
  StorageInfo info;
  // The read runs on the connection returned by storage::readDb(), not on storage::db.
  info = co_await storage::readDb()->run([](storage::Conn& c) { return readStorageInfo(c); });
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("db_type");
  w.string(globalConfig.DBType);
  w.key("size_bytes");
  w.integer(info.sizeBytes);
  for (const auto& [name, value] : {std::pair{"oldest", &info.oldest}, std::pair{"newest", &info.newest}}) {
    w.key(name);
    if (*value) {
      w.string(**value);
    } else {
      w.null();
    }
  }
  w.key("retention_days");
  if (globalConfig.RetentionDays) {
    w.number(*globalConfig.RetentionDays);
  } else {
    w.null();
  }
  w.key("retention_sweep_seconds");
  // The sweep interval is written only when retention is on, as 600 when it is not configured.
  if (globalConfig.RetentionDays) {
    w.integer(globalConfig.RetentionSweepSeconds.value_or(600));
  } else {
    w.null();
  }
  w.endObject();
  out.push_back('\n');
  ctx.res.json(std::move(out));
}

}  // namespace

boost::asio::awaitable<void> storageInfoHandler(http::Context& ctx) { co_await http::answer(ctx, infoAnswer(ctx)); }

}  // namespace varnodel::maintenance
