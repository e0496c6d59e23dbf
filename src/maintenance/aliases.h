#pragma once
// /api/aliases and /api/aliases/update: display names of devices and PCs,
// one per (device_type, device_id).
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http_types.h"
#include "json/json.h"
#include "storage/database.h"

namespace varnodel::maintenance {

struct AliasItem {
  std::string DeviceType;
  std::string DeviceID;
  std::string Alias;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("device_type", &AliasItem::DeviceType),
                           json::field("device_id", &AliasItem::DeviceID),
                           json::field("alias", &AliasItem::Alias));
  }
};

// Every readable row of device_aliases in the database's order; nullopt when
// no row was read. Rows with a NULL column are skipped; an error that ends the
// row stream is thrown (storage::DbError).
std::optional<std::vector<AliasItem>> listAliases(storage::Conn& conn);

// Inserts the alias or replaces the one stored for its type and id, with the
// statement of the connection's dialect.
void upsertAlias(storage::Conn& conn, const AliasItem& item);

boost::asio::awaitable<void> getAliasesHandler(http::Context& ctx);
boost::asio::awaitable<void> updateAliasHandler(http::Context& ctx);

}  // namespace varnodel::maintenance
