#include "query/keyed_reads.h"

#include <algorithm>
#include <exception>
#include <set>
#include <tuple>

#include "core/text.h"

namespace varnodel::query {

namespace {

using storage::Conn;
using storage::IdRange;
using storage::Param;
using storage::Rows;
using storage::Series;

std::vector<int64_t> distinctSorted(std::span<const int64_t> batches) {
  std::vector<int64_t> out(batches.begin(), batches.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string table(Series s) { return std::string(storage::seriesTable(s)); }

// Reads the rows of `ranges` that the filter keeps, in id order: the ranges
// are merged, so no row comes twice.
template <class Read>
void readRanges(Conn& conn, const std::vector<IdRange>& ranges, const std::string& sql,
                std::span<const Param> filter, Read read) {
  for (const IdRange& r : ranges) {
    std::vector<Param> params{r.first, r.last};
    params.insert(params.end(), filter.begin(), filter.end());
    auto rows = conn.query(sql, params);
    while (rows->next()) {
      try {
        read(*rows);
      } catch (const std::exception& e) {
        throw ScanError(e.what());
      }
    }
  }
}

template <class Read>
void readRanges(Conn& conn, const std::vector<IdRange>& ranges, const std::string& sql,
                std::initializer_list<Param> filter, Read read) {
  readRanges(conn, ranges, sql, std::span<const Param>(filter.begin(), filter.size()), read);
}

std::vector<double> readValues(Conn& conn, const std::vector<IdRange>& ranges, const std::string& sql,
                               std::initializer_list<Param> filter) {
  std::vector<double> values;
  readRanges(conn, ranges, sql, filter, [&](Rows& r) { values.push_back(r.float64(0)); });
  return values;
}

// The directory entries of one batch (and idx) whose SN, trimmed of spaces as
// TRIM does, is `trimmedSn`: their merged ranges and the SNs as stored. Rows
// of that frame lie in these ranges only, so comparing the stored SNs as
// they are selects the same rows as TRIM(sn) = trimmedSn, without running
// TRIM on every row.
struct FrameSpans {
  std::vector<IdRange> ranges;
  std::vector<std::string> sns;
  int64_t rows = 0;   // as written
  bool dense = true;  // each entry's ids were all its own when written
};
FrameSpans frameSpans(Conn& conn, Series s, int64_t batch, std::optional<int64_t> idx, std::string_view trimmedSn) {
  FrameSpans out;
  std::unique_ptr<Rows> rows =
      idx ? conn.query("SELECT first_id, last_id, sn, n FROM capture_ranges WHERE batch_counter = $1 AND series = $2 "
                       "AND idx = $3",
                       {batch, static_cast<int64_t>(s), *idx})
          : conn.query("SELECT first_id, last_id, sn, n FROM capture_ranges WHERE batch_counter = $1 AND series = $2",
                       {batch, static_cast<int64_t>(s)});
  while (rows->next()) {
    const std::optional<std::string> sn = rows->nullableText(2);
    if (!sn || text::trim(*sn, " ") != trimmedSn) continue;
    out.ranges.push_back({rows->int64(0), rows->int64(1)});
    const int64_t n = rows->int64(3);
    out.rows += std::max<int64_t>(0, n);
    if (n != rows->int64(1) - rows->int64(0) + 1) out.dense = false;
    if (std::find(out.sns.begin(), out.sns.end(), *sn) == out.sns.end()) out.sns.push_back(*sn);
  }
  out.ranges = storage::mergeRanges(std::move(out.ranges));
  return out;
}

}  // namespace

namespace {

// The directory entries of one batch and series, by first id; `own` when
// every one of them is dense (see readFrame) and, for Y, names its idx: their
// ranges can then be read without comparing the key columns of each row.
struct BatchEntries {
  struct Entry {
    int64_t idx = 0, first = 0, last = 0;
  };
  std::vector<Entry> entries;
  bool own = true;
};
BatchEntries batchEntries(Conn& conn, Series s, int64_t batch) {
  BatchEntries out;
  auto rows = conn.query(
      "SELECT idx, first_id, last_id, n FROM capture_ranges WHERE batch_counter = $1 AND series = $2 ORDER BY first_id",
      {batch, static_cast<int64_t>(s)});
  while (rows->next()) {
    const std::optional<int64_t> idx = rows->nullableInt64(0);
    const int64_t first = rows->int64(1), last = rows->int64(2);
    if (rows->int64(3) != last - first + 1 || (s != Series::X && !idx)) out.own = false;
    out.entries.push_back({idx.value_or(0), first, last});
  }
  return out;
}

}  // namespace

std::unordered_map<int64_t, std::vector<double>> readBatchesX(Conn& conn, std::span<const int64_t> batches) {
  std::unordered_map<int64_t, std::vector<double>> out;
  const std::string sql =
      conn.rebindQuery("SELECT batch_counter, data_value FROM data_x1 WHERE id BETWEEN ? AND ? AND batch_counter = ? "
                       "ORDER BY id");
  const std::string own = "SELECT data_value FROM data_x1 WHERE id BETWEEN $1 AND $2 ORDER BY id";
  for (int64_t batch : distinctSorted(batches)) {
    std::vector<double>* list = nullptr;
    const BatchEntries found = batchEntries(conn, Series::X, batch);
    if (found.own) {
      for (const auto& e : found.entries)
        readRanges(conn, {{e.first, e.last}}, own, {}, [&](Rows& r) {
          const double v = r.float64(0);
          if (!list) list = &out[batch];
          list->push_back(v);
        });
      continue;
    }
    std::vector<IdRange> ranges;
    for (const auto& e : found.entries) ranges.push_back({e.first, e.last});
    readRanges(conn, storage::mergeRanges(std::move(ranges)), sql, {batch}, [&](Rows& r) {
      r.int64(0);
      const double v = r.float64(1);
      if (!list) list = &out[batch];
      list->push_back(v);
    });
  }
  return out;
}

YTable readBatchesY(Conn& conn, Series s, std::span<const int64_t> batches) {
  YTable out;
  const std::string sql = conn.rebindQuery("SELECT batch_counter, idx, data_value FROM " + table(s) +
                                           " WHERE id BETWEEN ? AND ? AND batch_counter = ? ORDER BY id");
  const std::string own = "SELECT data_value FROM " + table(s) + " WHERE id BETWEEN $1 AND $2 ORDER BY id";
  for (int64_t batch : distinctSorted(batches)) {
    const BatchEntries found = batchEntries(conn, s, batch);
    if (found.own) {
      // Entries in id order that do not overlap: each idx's values come in id order.
      for (const auto& e : found.entries) {
        std::vector<double>* list = nullptr;
        readRanges(conn, {{e.first, e.last}}, own, {}, [&](Rows& r) {
          const double v = r.float64(0);
          if (!list) list = &out[batch][e.idx];
          list->push_back(v);
        });
      }
      continue;
    }
    std::vector<IdRange> ranges;
    for (const auto& e : found.entries) ranges.push_back({e.first, e.last});
    // Rows of one frame come together: remember the current list.
    std::vector<double>* current = nullptr;
    int64_t curIdx = 0;
    readRanges(conn, storage::mergeRanges(std::move(ranges)), sql, {batch}, [&](Rows& r) {
      r.int64(0);
      const int64_t idx = r.int64(1);
      const double v = r.float64(2);
      if (!current || idx != curIdx) {
        current = &out[batch][idx];
        curIdx = idx;
      }
      current->push_back(v);
    });
  }
  return out;
}

namespace {

// The values of one frame (of a batch and SN; for Y of an idx) in id order.
std::vector<double> readFrame(Conn& conn, Series s, int64_t batch, std::optional<int64_t> idx,
                              std::string_view trimmedSn) {
  const FrameSpans spans = frameSpans(conn, s, batch, idx, trimmedSn);
  std::vector<double> values;
  if (spans.ranges.empty()) return values;
  values.reserve(static_cast<size_t>(spans.rows));
  auto keep = [&](Rows& r) { values.push_back(r.float64(0)); };
  // An entry whose every id was its own when written holds its own rows and
  // no others for good: ids are never handed out twice (AUTOINCREMENT,
  // sequences), and rows only go away. Such ranges are read as they are;
  // ranges that other frames' rows interleave (frames stored side by side on
  // PostgreSQL) compare the key columns.
  if (spans.dense) {
    readRanges(conn, spans.ranges, "SELECT data_value FROM " + table(s) + " WHERE id BETWEEN $1 AND $2 ORDER BY id",
               {}, keep);
    return values;
  }
  std::vector<Param> filter{batch};
  if (idx) filter.emplace_back(*idx);
  for (const std::string& sn : spans.sns) filter.emplace_back(std::string_view(sn));
  const size_t firstSn = idx ? 5 : 4;
  readRanges(conn, spans.ranges,
             "SELECT data_value FROM " + table(s) + " WHERE id BETWEEN $1 AND $2 AND batch_counter = $3" +
                 (idx ? " AND idx = $4" : "") + " AND sn IN (" + storage::paramList(conn.dialect(), firstSn, spans.sns.size()) +
                 ") ORDER BY id",
             filter, keep);
  return values;
}

}  // namespace

std::vector<double> readFrameX(Conn& conn, int64_t batch, std::string_view trimmedSn) {
  return readFrame(conn, Series::X, batch, std::nullopt, trimmedSn);
}

std::vector<double> readFrameY(Conn& conn, Series s, int64_t batch, std::string_view trimmedSn, int64_t idx) {
  return readFrame(conn, s, batch, idx, trimmedSn);
}

std::optional<int64_t> latestAxisBatch(Conn& conn, std::string_view sn) {
  // An entry outlives axis rows deleted by hand: the latest one with a row left wins.
  const std::string probe =
      "SELECT 1 FROM data_x1 WHERE id BETWEEN $1 AND $2 AND batch_counter = $3 AND sn = $4 LIMIT 1";
  for (int64_t skip = 0;; ++skip) {
    int64_t batch = 0, first = 0, last = 0;
    {
      auto rows = conn.query(
          "SELECT batch_counter, first_id, last_id FROM capture_ranges WHERE sn = $1 AND series = 0 "
          "ORDER BY batch_counter DESC LIMIT 1 OFFSET $2",
          {sn, skip});
      if (!rows->next()) return std::nullopt;
      batch = rows->int64(0);
      first = rows->int64(1);
      last = rows->int64(2);
    }
    if (conn.query(probe, {first, last, batch, sn})->next()) return batch;
  }
}

std::vector<double> readAxis(Conn& conn, int64_t batch, std::string_view sn) {
  static const std::string sql =
      "SELECT data_value FROM data_x1 WHERE id BETWEEN $1 AND $2 AND batch_counter = $3 AND sn = $4 ORDER BY id";
  return readValues(conn, storage::batchRanges(conn, Series::X, batch), sql, {batch, sn});
}

namespace {

struct Piece {
  int64_t first, last, n;
};
// The directory entries of one SN's Y1 rows by (batch_counter, idx).
using Parts = std::map<std::pair<int64_t, int64_t>, std::vector<Piece>>;
using Found = std::map<std::pair<int64_t, int64_t>, std::optional<double>>;

void addPart(Parts& parts, Rows& rows) {
  auto batch = rows.nullableInt64(0);
  auto idx = rows.nullableInt64(1);
  if (!batch || !idx) return;
  parts[{*batch, *idx}].push_back({rows.int64(2), rows.int64(3), rows.int64(4)});
}

// The value at `pos` of each part that has one.
Found valuesOfParts(Conn& conn, std::string_view sn, int64_t pos, Parts& parts) {
  Found found;
  struct Point {
    std::pair<int64_t, int64_t> part;
    int64_t id;
    std::vector<IdRange> upTo;  // the spans holding the part's rows up to id
  };
  std::vector<Point> pointIds;
  std::vector<std::pair<int64_t, int64_t>> slow;
  if (pos >= 0) {
    for (auto& [key, pieces] : parts) {
      std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.first < b.first; });
      // Dense pieces that do not overlap hold exactly their own rows, one per
      // id, so the position is plain arithmetic.
      bool plain = true;
      for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].last - pieces[i].first + 1 != pieces[i].n) plain = false;
        if (i > 0 && pieces[i].first <= pieces[i - 1].last) plain = false;
      }
      if (!plain) {
        slow.push_back(key);
        continue;
      }
      int64_t left = pos;
      std::vector<IdRange> upTo;
      for (const Piece& p : pieces) {
        if (left < p.n) {
          upTo.push_back({p.first, p.first + left});
          pointIds.push_back({key, p.first + left, std::move(upTo)});
          break;
        }
        upTo.push_back({p.first, p.last});
        left -= p.n;
      }
    }
  }

  // Point reads, checked against the key in case rows were changed by hand.
  const std::string pointSQL = "SELECT batch_counter, sn, idx, data_value FROM data_y1 WHERE id = $1";
  const std::string countSQL =
      "SELECT COUNT(*) FROM data_y1 WHERE id BETWEEN $1 AND $2 AND batch_counter = $3 AND sn = $4 AND idx = $5";
  for (const auto& [key, id, upTo] : pointIds) {
    bool ok = false;
    std::optional<double> value;
    {
      auto rows = conn.query(pointSQL, {id});
      if (rows->next()) {
        ok = rows->nullableInt64(0) == key.first && rows->nullableText(1) == std::string(sn) &&
             rows->nullableInt64(2) == key.second;
        value = rows->nullableFloat64(3);
      }
    }
    // A row deleted or changed by hand before the position moves it: all rows up to it must be there.
    int64_t rowsUpTo = 0;
    if (ok)
      for (const IdRange& r : upTo)
        rowsUpTo += conn.queryRow(countSQL, {r.first, r.last, key.first, sn, key.second},
                                  [](Rows& row) { return row.int64(0); });
    if (ok && rowsUpTo == pos + 1) {
      found[key] = value;
    } else {
      slow.push_back(key);
    }
  }
  const std::string slowSQL =
      "SELECT data_value FROM data_y1 WHERE id BETWEEN $1 AND $2 AND batch_counter = $3 AND sn = $4 AND idx = $5 "
      "ORDER BY id";
  for (const auto& key : slow) {
    std::vector<IdRange> ranges;
    for (const Piece& p : parts[key]) ranges.push_back({p.first, p.last});
    int64_t at = 0;
    readRanges(conn, storage::mergeRanges(std::move(ranges)), slowSQL, {key.first, sn, key.second}, [&](Rows& r) {
      if (at++ == pos) found[key] = r.nullableFloat64(0);
    });
  }

  return found;
}

// The batches that hold Y1 rows of the SN, one index probe each.
constexpr const char* kSnBatchesSQLite =
    "WITH RECURSIVE b(bc) AS ("
    " SELECT (SELECT batch_counter FROM capture_ranges WHERE sn = $1 AND series = 1 AND batch_counter IS NOT NULL"
    " ORDER BY batch_counter LIMIT 1)"
    " UNION ALL"
    " SELECT (SELECT batch_counter FROM capture_ranges WHERE sn = $1 AND series = 1 AND batch_counter > b.bc"
    " ORDER BY batch_counter LIMIT 1)"
    " FROM b WHERE b.bc IS NOT NULL)"
    " SELECT bc FROM b WHERE bc IS NOT NULL";
// PostgreSQL would walk the (batch_counter, series, idx) index filtering on
// the SN; comparing the triple leaves it only the (sn, series, batch_counter) one.
constexpr const char* kSnBatchesPostgres =
    "WITH RECURSIVE b(s, se, bc) AS ("
    " (SELECT sn, series, batch_counter FROM capture_ranges"
    " WHERE (sn, series, batch_counter) >= ($1, 1, -9223372036854775808)"
    " ORDER BY sn, series, batch_counter LIMIT 1)"
    " UNION ALL"
    " SELECT n.s, n.se, n.bc FROM b CROSS JOIN LATERAL ("
    " SELECT sn AS s, series AS se, batch_counter AS bc FROM capture_ranges"
    " WHERE (sn, series, batch_counter) > (b.s, b.se, b.bc) ORDER BY sn, series, batch_counter LIMIT 1) n"
    " WHERE b.s = $1 AND b.se = 1)"
    " SELECT bc FROM b WHERE s = $1 AND se = 1";

std::vector<std::pair<int64_t, std::optional<double>>> valuesInWindow(Conn& conn, std::string_view sn, int64_t pos,
                                                                      TimeWindow window) {
  std::vector<int64_t> batches;
  {
    auto rows = conn.query(conn.dialect() == storage::Dialect::SQLite ? kSnBatchesSQLite : kSnBatchesPostgres, {sn});
    while (rows->next()) batches.push_back(rows->int64(0));
  }
  const std::string headerSQL =
      "SELECT idx, unixtime1 FROM capture_points WHERE batch_counter = $1 AND unixtime1 BETWEEN $2 AND $3";
  const std::string partsSQL =
      "SELECT batch_counter, idx, first_id, last_id, n FROM capture_ranges "
      "WHERE sn = $1 AND series = 1 AND batch_counter = $2";
  std::vector<std::pair<int64_t, std::optional<double>>> out;
  for (int64_t batch : batches) {
    std::vector<std::pair<int64_t, int64_t>> headers;  // idx, unixtime1
    {
      auto rows = conn.query(headerSQL, {batch, window.from, window.to});
      while (rows->next()) {
        auto idx = rows->nullableInt64(0);
        if (idx) headers.emplace_back(*idx, rows->int64(1));
      }
    }
    if (headers.empty()) continue;
    std::set<int64_t> wanted;
    for (const auto& h : headers) wanted.insert(h.first);
    Parts parts;
    {
      auto rows = conn.query(partsSQL, {sn, batch});
      while (rows->next()) {
        auto idx = rows->nullableInt64(1);
        if (idx && wanted.contains(*idx)) addPart(parts, *rows);
      }
    }
    const Found found = valuesOfParts(conn, sn, pos, parts);
    // Every header row in the window with the same batch and idx, whatever its SN.
    for (const auto& [idx, t] : headers) {
      auto it = found.find({batch, idx});
      if (it != found.end()) out.emplace_back(t, it->second);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace

std::vector<std::pair<int64_t, std::optional<double>>> valuesAtPosition(Conn& conn, std::string_view sn, int64_t pos,
                                                                        std::optional<TimeWindow> window) {
  if (window) return valuesInWindow(conn, sn, pos, *window);
  // The frames of the SN by (batch, idx); rows with no batch or idx never
  // join a header row.
  Parts parts;
  {
    auto rows = conn.query(
        "SELECT batch_counter, idx, first_id, last_id, n FROM capture_ranges WHERE sn = $1 AND series = 1", {sn});
    while (rows->next()) addPart(parts, *rows);
  }
  const Found found = valuesOfParts(conn, sn, pos, parts);

  // Every header row with the same batch and idx, whatever its SN.
  std::vector<std::pair<int64_t, std::optional<double>>> out;
  std::set<int64_t> batches;
  for (const auto& [key, v] : found) batches.insert(key.first);
  const std::string headerSQL = "SELECT idx, unixtime1 FROM capture_points WHERE batch_counter = $1";
  for (int64_t batch : batches) {
    auto rows = conn.query(headerSQL, {batch});
    while (rows->next()) {
      auto idx = rows->nullableInt64(0);
      if (!idx) continue;
      auto it = found.find({batch, *idx});
      if (it == found.end()) continue;
      out.emplace_back(rows->int64(1), it->second);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace varnodel::query
