#pragma once
// /api/storage: what the maintenance page shows about the stored data: the
// database's size, the oldest and newest stored frame, the retention setting.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/http_types.h"
#include "storage/database.h"

namespace varnodel::maintenance {

struct StorageInfo {
  int64_t sizeBytes = 0;              // the database file (SQLite) or database (PostgreSQL)
  std::optional<std::string> oldest;  // created_at of the oldest header row
  std::optional<std::string> newest;
};

// Reads by the created_at index: two index ends, not a scan.
StorageInfo readStorageInfo(storage::Conn& conn);

// {"db_type":…,"size_bytes":…,"oldest":…|null,"newest":…|null,
//  "retention_days":…|null,"retention_sweep_seconds":…|null}
boost::asio::awaitable<void> storageInfoHandler(http::Context& ctx);

}  // namespace varnodel::maintenance
