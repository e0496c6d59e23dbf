#pragma once
// An owned SQLite connection handle.
#include <memory>

#include <sqlite3.h>

namespace varnodel::storage {

struct CloseSqlite {
  // close_v2: statements still open are finalized with the handle.
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, CloseSqlite>;

}  // namespace varnodel::storage
