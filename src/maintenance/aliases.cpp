/*
 * Stores and serves device aliases: listAliases and upsertAlias run the SQL on a connection, and
 * the two handlers run them through storage::db->run inside http::answer. The update answer
 * decodes the request body before touching the database, so a bad body never reaches SQL.
 */
#include "maintenance/aliases.h"

#include <exception>
#include <string>
#include <utility>

#include "http/answer.h"
#include "maintenance/replies.h"

namespace varnodel::maintenance {

namespace {

constexpr const char* kListSQL = "SELECT device_type, device_id, alias FROM device_aliases";

// Each dialect's own placeholders; not passed through rebindQuery.
constexpr const char* kUpsertPostgres =
    "INSERT INTO device_aliases (device_type, device_id, alias) "
    "VALUES ($1, $2, $3) "
    "ON CONFLICT (device_type, device_id) DO UPDATE SET alias = EXCLUDED.alias";
constexpr const char* kUpsertSQLite =
    "INSERT INTO device_aliases (device_type, device_id, alias) "
    "VALUES (?, ?, ?) "
    "ON CONFLICT(device_type, device_id) DO UPDATE SET alias = excluded.alias";

}  // namespace

std::optional<std::vector<AliasItem>> listAliases(storage::Conn& conn) {
  // Left empty until the first row reads, so a table with no readable rows yields nullopt rather
  // than an empty vector.
  std::optional<std::vector<AliasItem>> items;
  auto rows = conn.query(kListSQL);
  while (rows->next()) {
    AliasItem item;
    try {
      item.DeviceType = rows->text(0);
      item.DeviceID = rows->text(1);
      item.Alias = rows->text(2);
    } catch (const storage::DbError&) {
      continue;  // a row that does not read as three texts is left out
    }
    if (!items) items.emplace();
    items->push_back(std::move(item));
  }
  return items;
}

void upsertAlias(storage::Conn& conn, const AliasItem& item) {
  // The placeholder syntax differs, $n for Postgres and ? for SQLite, so the statement is chosen
  // by the dialect.
  const char* sql = conn.dialect() == storage::Dialect::Postgres ? kUpsertPostgres : kUpsertSQLite;
  conn.exec(sql, {std::string_view(item.DeviceType), std::string_view(item.DeviceID),
                  std::string_view(item.Alias)});
}

namespace {

boost::asio::awaitable<void> listAnswer(http::Context& ctx) {
  http::requireDatabase(storage::db);
  auto items = co_await storage::db->run([](storage::Conn& c) { return listAliases(c); });
  std::string body = json::encode(items);
  ctx.res.json(std::move(body));
}

boost::asio::awaitable<void> updateAnswer(http::Context& ctx) {
  AliasItem item;
  try {
    json::decode(ctx.req.msg.body(), item);
  } catch (const std::exception&) {
    throw http::HttpError{400, "Invalid request"};
  }
  http::requireDatabase(storage::db);
  // item lives in the coroutine frame, so the reference stays valid while the database call is
  // awaited.
  co_await storage::db->run([&item](storage::Conn& c) { upsertAlias(c, item); });
  ctx.res.status = 200;
  ctx.res.body = json::encode(StatusReply{"ok"});
}

}  // namespace

boost::asio::awaitable<void> getAliasesHandler(http::Context& ctx) { co_await http::answer(ctx, listAnswer(ctx)); }
boost::asio::awaitable<void> updateAliasHandler(http::Context& ctx) { co_await http::answer(ctx, updateAnswer(ctx)); }

}  // namespace varnodel::maintenance
