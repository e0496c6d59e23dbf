#include "storage/space.h"

#include <string>

namespace varnodel::storage {

int64_t reclaimSpaceStep(Conn& conn, int64_t pages) {
  if (conn.dialect() != Dialect::SQLite) return 0;
  auto read = [&](const char* sql) { return conn.queryRow(sql, {}, [](Rows& r) { return r.int64(0); }); };
  // 2: incremental; the mode of a database is fixed when its first table is made.
  if (read("PRAGMA auto_vacuum") != 2) return 0;
  if (read("PRAGMA freelist_count") == 0) return 0;
  // A pragma takes no bound parameter; the count is our own integer.
  conn.execScript("PRAGMA incremental_vacuum(" + std::to_string(pages) + ")");
  return read("PRAGMA freelist_count");
}

}  // namespace varnodel::storage
