#pragma once
// PostgreSQL connection of the pool (internal to the storage layer).
#include <memory>
#include <string>

#include "storage/database.h"

namespace varnodel::storage {

// Connects with the libpq connection string and pings the server. Throws
// DbError with the client's text.
std::unique_ptr<Conn> openPgConn(const std::string& conninfo);

}  // namespace varnodel::storage
