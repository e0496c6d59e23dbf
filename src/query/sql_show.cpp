#include "query/sql_show.h"

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/answer.h"
#include "query/keyed_reads.h"
#include "query/parse_int.h"
#include "query/read_job.h"
#include "storage/database.h"

namespace varnodel::query {

namespace {

constexpr int64_t kDefaultLimit = 100;
constexpr auto kRequestTimeLimit = std::chrono::seconds(30);

constexpr const char* kExistsSQL = "SELECT 1 FROM capture_points WHERE batch_counter = ? LIMIT 1";
constexpr const char* kNewestSQL =
    "SELECT batch_counter FROM capture_points ORDER BY batch_counter DESC LIMIT 1";
constexpr const char* kLimitSQL =
    "SELECT batch_counter FROM capture_points ORDER BY batch_counter DESC LIMIT ?";

// The IN list goes between the prefix and ")".
constexpr const char* kHeaderSQL =
    "SELECT batch_counter, unixtime1, pc_mac, sn, usb_port_id, chx, num_channels, packagesnum, "
    "mtype, ov_mode FROM capture_points WHERE batch_counter IN (";
// What the statements of one request found, keyed by batch counter.
struct WorkingTables {
  std::vector<int64_t> batchIDs;
  std::unordered_map<int64_t, CapturePoint> headers;
  std::unordered_map<int64_t, std::vector<double>> xs;
  YTable y1;
  YTable y2;
};

// Runs a statement and hands each row to `read`. Failures of the statement
// or of the row stream are database errors; failures of `read` are scan
// errors. An interrupted stream (time limit, client gone) is reported rather
// than answered with the rows read so far.
template <class Read>
void eachRow(storage::Conn& conn, const std::string& sql, std::span<const storage::Param> params, Read read) {
  std::unique_ptr<storage::Rows> rows;
  try {
    rows = conn.query(sql, params);
  } catch (const std::exception& e) {
    throw http::HttpError{500, std::string("Database error: ") + e.what()};
  }
  for (;;) {
    bool more;
    try {
      more = rows->next();
    } catch (const std::exception& e) {
      throw http::HttpError{500, std::string("Database error: ") + e.what()};
    }
    if (!more) return;
    try {
      read(*rows);
    } catch (const std::exception& e) {
      throw http::HttpError{500, std::string("Scan error: ") + e.what()};
    }
  }
}

// Chooses the batches and reads the four series. Throws http::HttpError.
WorkingTables loadTables(storage::Conn& conn, std::optional<int64_t> batchCounter, int64_t limit) {
  WorkingTables t;
  if (batchCounter) {
    try {
      bool found = true;
      try {
        conn.queryRow(conn.rebindQuery(kExistsSQL), {*batchCounter}, [](storage::Rows& r) { return r.int64(0); });
      } catch (const storage::NoRowsError&) {
        found = false;
      }
      if (found) {
        t.batchIDs.push_back(*batchCounter);
      } else {
        try {
          t.batchIDs.push_back(
              conn.queryRow(conn.rebindQuery(kNewestSQL), {}, [](storage::Rows& r) { return r.int64(0); }));
        } catch (const storage::NoRowsError&) {
          return t;  // nothing stored at all
        }
      }
    } catch (const std::exception& e) {
      throw http::HttpError{500, std::string("Database error: ") + e.what()};
    }
  } else {
    // Counts header rows, not batches: a batch repeats once per row of it
    // among the newest `limit`, and the repeats stay.
    const storage::Param arg = limit;
    eachRow(conn, conn.rebindQuery(kLimitSQL), std::span(&arg, 1),
            [&](storage::Rows& r) { t.batchIDs.push_back(r.int64(0)); });
  }
  if (t.batchIDs.empty()) return t;

  std::vector<storage::Param> args(t.batchIDs.begin(), t.batchIDs.end());
  const size_t n = args.size();

  eachRow(conn, kHeaderSQL + storage::paramList(conn.dialect(), 1, n) + ")", args, [&](storage::Rows& r) {
    CapturePoint p;
    p.BatchCounter = r.int64(0);
    p.Unixtime1 = r.int64(1);
    p.PcMAC = r.text(2);
    p.SN = r.text(3);
    p.USBPortID = r.text(4);
    p.CHX = r.text(5);
    p.NumChannels = r.text(6);
    p.Packagesnum = r.text(7);
    p.MType = r.text(8);
    p.OVMode = r.text(9);
    // The row delivered last wins.
    t.headers.insert_or_assign(p.BatchCounter, std::move(p));
  });

  // The value rows by key, in the order the IN statements would give.
  try {
    t.xs = readBatchesX(conn, t.batchIDs);
    t.y1 = readBatchesY(conn, storage::Series::Y1, t.batchIDs);
    t.y2 = readBatchesY(conn, storage::Series::Y2, t.batchIDs);
  } catch (const ScanError& e) {
    throw http::HttpError{500, std::string("Scan error: ") + e.what()};
  } catch (const std::exception& e) {
    throw http::HttpError{500, std::string("Database error: ") + e.what()};
  }
  return t;
}

// Moves the batch's series out of the tables: each batch is built once.
BatchResponse takeResponse(WorkingTables& t, int64_t batch, const CapturePoint& point,
                           std::optional<int64_t> filterIdx) {
  BatchResponse resp;
  resp.Point = point;
  if (auto x = t.xs.find(batch); x != t.xs.end()) resp.DataX1 = std::move(x->second);

  using Groups = std::map<int64_t, std::vector<double>>;
  auto groupsOf = [batch](YTable& y) -> Groups* {
    auto it = y.find(batch);
    return it == y.end() ? nullptr : &it->second;
  };
  Groups* y1 = groupsOf(t.y1);
  Groups* y2 = groupsOf(t.y2);

  std::set<int64_t> idxSet;
  for (Groups* g : {y1, y2})
    if (g)
      for (const auto& entry : *g) idxSet.insert(entry.first);
  if (filterIdx) {
    const bool has = idxSet.contains(*filterIdx);
    idxSet.clear();
    if (has) idxSet.insert(*filterIdx);
  }
  if (idxSet.empty()) return resp;

  resp.DataYGroups.emplace();
  resp.DataYGroups->reserve(idxSet.size());
  for (int64_t idx : idxSet) {
    DataYGroup g;
    g.Idx = idx;
    if (y1)
      if (auto it = y1->find(idx); it != y1->end()) g.DataY1 = std::move(it->second);
    if (y2)
      if (auto it = y2->find(idx); it != y2->end()) g.DataY2 = std::move(it->second);
    resp.DataYGroups->push_back(std::move(g));
  }
  return resp;
}

// The answer array. Repeated batches give identical elements, so each batch
// is encoded once and its text sent wherever it appears: the answer can be
// many times the size of what was read. Throws json::EncodeError before
// anything is returned.
http::BodyParts encodeAnswer(WorkingTables& t, std::optional<int64_t> filterIdx) {
  http::BodyParts out;
  out.texts = {"[", ",", "]\n"};
  constexpr size_t kOpen = 0, kComma = 1, kClose = 2;
  std::unordered_map<int64_t, size_t> encoded;
  out.order.push_back(kOpen);
  bool first = true;
  for (int64_t batch : t.batchIDs) {
    auto h = t.headers.find(batch);
    if (h == t.headers.end()) continue;
    auto [it, fresh] = encoded.try_emplace(batch, out.texts.size());
    if (fresh) {
      std::string text;
      json::Writer w(text);
      w.value(takeResponse(t, batch, h->second, filterIdx));
      out.texts.push_back(std::move(text));
    }
    if (!first) out.order.push_back(kComma);
    first = false;
    out.order.push_back(it->second);
  }
  out.order.push_back(kClose);
  return out;
}

boost::asio::awaitable<void> sqlShow(http::Context& ctx) {
  http::requireDatabase(storage::db);
  const std::string counterText = ctx.req.query("batch_counter");
  const std::string idxText = ctx.req.query("idx");
  const std::string limitText = ctx.req.query("limit");

  int64_t limit = kDefaultLimit;
  if (auto l = parseInt64(limitText); l && *l > 0) limit = *l;

  std::optional<int64_t> batchCounter;
  if (!counterText.empty()) {
    batchCounter = parseInt64(counterText);
    if (!batchCounter) throw http::HttpError{400, "Invalid batch_counter"};
  }

  // Every statement of the request runs under one token that ends them
  // after 30 s or as soon as the client goes away.
  WorkingTables tables;
  auto load = [batchCounter, limit](storage::Conn& conn) { return loadTables(conn, batchCounter, limit); };
  tables = co_await readJob(ctx, load, std::chrono::duration_cast<storage::CancelToken::Clock::duration>(
                                           kRequestTimeLimit));

  // An idx that does not read as an integer is ignored.
  const std::optional<int64_t> filterIdx = idxText.empty() ? std::nullopt : parseInt64(idxText);
  http::BodyParts body = http::encodeOr500([&] { return encodeAnswer(tables, filterIdx); });
  ctx.res.json(std::move(body));
}

}  // namespace

boost::asio::awaitable<void> sql_show(http::Context& ctx) {
  co_await http::answer(ctx, sqlShow(ctx), "Database error: ");
}

}  // namespace varnodel::query
