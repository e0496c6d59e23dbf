#pragma once
// /api/clear_database: removes all capture data, restarts the id numbering of
// the capture tables and asks every known instrument PC for a new axis.
// device_aliases stays.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/http_types.h"
#include "storage/database.h"

namespace varnodel::maintenance {

// Empties the capture tables with the statement of the connection's dialect.
// Throws storage::DbError when the statement fails (on SQLite the DELETEs
// before the failing one stay done).
void clearCaptureTables(storage::Conn& conn);

// SQLite: removes the next few thousand rows of `table` (lowest ids first) in
// a transaction of its own; false once the table is empty.
bool clearStep(storage::Conn& conn, std::string_view table);

boost::asio::awaitable<void> clearDatabaseHandler(http::Context& ctx);

}  // namespace varnodel::maintenance
