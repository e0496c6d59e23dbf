#pragma once
// Widening the 32-bit ids of databases made before the ids were bigint.
#include <cstdint>
#include <string>
#include <vector>

#include "storage/database.h"

namespace varnodel::storage {

// What one table needs: its id column and/or its owned sequence are integer.
struct NarrowIds {
  std::string table;
  bool column = false;
  std::string sequence;  // as pg_get_serial_sequence names it; empty when it is already bigint
  int64_t rowEstimate = -1;  // pg_class.reltuples; -1 when never counted
  std::string size;          // pg_total_relation_size, pretty-printed
};

// The five tables that still have 32-bit ids, in schema order.
std::vector<NarrowIds> findNarrowIds(Conn& conn);

// Widens every integer id column and owned sequence of the five tables to
// bigint, one transaction per table, so an interrupted run leaves whole
// tables and the next run does the rest. Logs a line before (what changes,
// how large each table is) and one after (how long it took); does nothing
// and logs nothing when all ids are bigint already. Throws DbError naming
// the table on failure.
void upgradeIdsToBigint(Conn& conn);

}  // namespace varnodel::storage
