#include "storage/pg_id_upgrade.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "core/logger.h"

namespace varnodel::storage {
namespace {

constexpr std::array<std::string_view, 5> kTables = {"capture_points", "data_x1", "data_y1", "data_y2",
                                                     "device_aliases"};

// One row per table: is the id column integer, the owned sequence (if any),
// is that sequence integer, the planner's row estimate and the size on disk.
constexpr std::string_view kInspect = R"(
    SELECT (a.atttypid = 'integer'::regtype)::int,
           pg_get_serial_sequence($1::text, 'id'),
           COALESCE((SELECT (s.seqtypid = 'integer'::regtype)::int FROM pg_sequence s
                      WHERE s.seqrelid = pg_get_serial_sequence($1::text, 'id')::regclass), 0),
           c.reltuples::bigint,
           pg_size_pretty(pg_total_relation_size(c.oid))
      FROM pg_class c
      JOIN pg_attribute a ON a.attrelid = c.oid AND a.attname = 'id' AND NOT a.attisdropped
     WHERE c.oid = to_regclass($1::text))";

std::string describe(const NarrowIds& n) {
  std::string s = n.table + " (";
  if (n.column) s += "column id";
  if (!n.sequence.empty()) s += std::string(n.column ? ", " : "") + "sequence " + n.sequence;
  s += "; ";
  // reltuples is -1 until the table was first vacuumed or analysed.
  s += n.rowEstimate < 0 ? std::string("rows not yet estimated") : "about " + std::to_string(n.rowEstimate) + " rows";
  return s + ", " + n.size + ")";
}

std::string seconds(std::chrono::steady_clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", std::chrono::duration<double>(d).count());
  return buf;
}

}  // namespace

std::vector<NarrowIds> findNarrowIds(Conn& conn) {
  std::vector<NarrowIds> out;
  for (std::string_view table : kTables) {
    auto rows = conn.query(kInspect, {table});
    if (!rows->next()) continue;  // no such table or no id column: nothing of ours to widen
    NarrowIds n;
    n.table = table;
    n.column = rows->int64(0) != 0;
    if (rows->int64(2) != 0) n.sequence = rows->text(1);
    n.rowEstimate = rows->int64(3);
    n.size = rows->text(4);
    if (n.column || !n.sequence.empty()) out.push_back(std::move(n));
  }
  return out;
}

void upgradeIdsToBigint(Conn& conn) {
  const std::vector<NarrowIds> narrow = findNarrowIds(conn);
  if (narrow.empty()) return;

  std::string plan;
  for (const NarrowIds& n : narrow) plan += (plan.empty() ? "" : ", ") + describe(n);
  logLine("widening 32-bit ids to bigint, each table locked while it is rewritten: " + plan);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::string took;
  for (const NarrowIds& n : narrow) {
    const auto tableStart = Clock::now();
    try {
      // DDL is transactional: a table is widened whole or not at all.
      Transaction tx(conn);
      // The sequence name comes from pg_get_serial_sequence, quoted as needed.
      if (!n.sequence.empty()) conn.exec("ALTER SEQUENCE " + n.sequence + " AS bigint");
      if (n.column) conn.exec("ALTER TABLE " + n.table + " ALTER COLUMN id TYPE bigint");
      tx.commit();
    } catch (const DbError& e) {
      throw DbError("widening the ids of " + n.table + " to bigint failed: " + e.what(), e.sqlState());
    }
    took += (took.empty() ? "" : ", ") + n.table + " " + seconds(Clock::now() - tableStart);
  }
  logLine("ids widened to bigint in " + seconds(Clock::now() - start) + " (" + took + ")");
}

}  // namespace varnodel::storage
