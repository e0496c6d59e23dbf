#include "query/api_data.h"

#include <algorithm>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>

#include "http/answer.h"
#include "query/data_binary.h"
#include "query/keyed_reads.h"
#include "query/parse_int.h"
#include "query/read_job.h"

namespace varnodel::query {

namespace {

// Sent as written on both dialects: SQLite numbers "$n" by first appearance,
// which here is their numeric order.
constexpr const char* kHeaderSQL =
    "SELECT chx, mtype FROM capture_points "
    "WHERE batch_counter = $1 AND TRIM(sn) = $2 AND unixtime1 = $3 LIMIT 1";
constexpr size_t kTrimEdge = 16;
// Requests of at least this many keys are read in two halves side by side.
constexpr size_t kSplitFrom = 8;

struct DataRequest {
  std::optional<std::vector<std::string>> BatchIDs;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("batch_ids", &DataRequest::BatchIDs));
  }
};

struct Header {
  std::string chx;
  std::string mtype;
};

std::string headerKey(const key& k) {
  return std::to_string(k.batch) + "|" + k.sn + "|" + std::to_string(k.unixtime);
}
std::string xKey(const key& k) { return std::to_string(k.batch) + "|" + k.sn; }
std::string yKey(const key& k) {
  return std::to_string(k.batch) + "|" + k.sn + "|" + std::to_string(k.idx);
}

}  // namespace

key parseCompositeKey(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text)
    if (c != ' ') compact.push_back(c);

  std::vector<std::string_view> parts;
  std::string_view rest = compact;
  for (;;) {
    const size_t bar = rest.find('|');
    parts.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (parts.size() != 4)
    throw KeyError("invalid composite key: " + std::string(text) +
                   " (expected 4 parts: batch_counter|sn|idx|unixtime)");

  const auto batch = parseInt64(parts[0]);
  if (!batch) throw KeyError("invalid batch_counter: " + std::string(parts[0]));
  const auto idx = parseInt64(parts[2]);
  if (!idx) throw KeyError("invalid idx: " + std::string(parts[2]));
  const auto unixtime = parseInt64(parts[3]);
  if (!unixtime) throw KeyError("invalid unixtime: " + std::string(parts[3]));
  return key{*batch, std::string(parts[1]), *idx, *unixtime};
}

void trimSeries(std::vector<double>& x, std::vector<double>& y1, std::vector<double>& y2) {
  const size_t minLen = std::min(x.size(), y1.size());
  if (minLen == 0) {
    x.clear();
    y1.clear();
    y2.clear();
    return;
  }
  if (minLen > 2 * kTrimEdge) {
    auto cut = [minLen](std::vector<double>& v) {
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(minLen - kTrimEdge), v.end());
      v.erase(v.begin(), v.begin() + kTrimEdge);
    };
    cut(x);
    cut(y1);
    if (y2.size() >= minLen) cut(y2);
    return;
  }
  if (y2.size() > minLen) y2.resize(minLen);
}

std::vector<BatchData> getBatchDataByCompositeKeys(storage::Conn& conn,
                                                   const std::vector<std::string>& compositeKeys) {
  std::vector<key> keys;
  keys.reserve(compositeKeys.size());
  for (const auto& text : compositeKeys) keys.push_back(parseCompositeKey(text));

  std::unordered_map<std::string, Header> headers;
  for (const auto& k : keys) {
    std::string hk = headerKey(k);
    if (headers.contains(hk)) continue;
    try {
      auto h = conn.queryRow(kHeaderSQL, {k.batch, std::string_view(k.sn), k.unixtime},
                             [](storage::Rows& r) { return Header{r.text(0), r.text(1)}; });
      headers.emplace(std::move(hk), std::move(h));
    } catch (const storage::NoRowsError&) {
      // Not cached: the key is left out of the answer.
    }
  }

  std::unordered_map<std::string, std::vector<double>> xs;
  for (const auto& k : keys) {
    std::string xk = xKey(k);
    if (xs.contains(xk)) continue;
    xs.emplace(std::move(xk), readFrameX(conn, k.batch, k.sn));
  }

  std::unordered_map<std::string, std::vector<double>> y1s, y2s;
  for (const auto& k : keys) {
    std::string yk = yKey(k);
    if (y1s.contains(yk)) continue;
    auto y1 = readFrameY(conn, storage::Series::Y1, k.batch, k.sn, k.idx);
    auto y2 = readFrameY(conn, storage::Series::Y2, k.batch, k.sn, k.idx);
    y1s.emplace(yk, std::move(y1));
    y2s.emplace(std::move(yk), std::move(y2));
  }

  static const std::vector<double> kNone;
  auto lookup = [](const auto& cache, const std::string& k) -> const std::vector<double>& {
    auto it = cache.find(k);
    return it == cache.end() ? kNone : it->second;
  };

  std::vector<BatchData> result;
  for (const auto& k : keys) {
    auto h = headers.find(headerKey(k));
    if (h == headers.end()) continue;
    const std::string yk = yKey(k);
    BatchData d;
    d.BatchCounter = k.batch;
    d.Unixtime1 = k.unixtime;
    d.CHX = h->second.chx;
    d.MType = h->second.mtype;
    d.DataX1 = lookup(xs, xKey(k));
    d.DataY1 = lookup(y1s, yk);
    d.DataY2 = lookup(y2s, yk);
    trimSeries(d.DataX1, d.DataY1, d.DataY2);
    result.push_back(std::move(d));
  }
  return result;
}

namespace {

boost::asio::awaitable<void> batchData(http::Context& ctx) {
  DataRequest req;
  try {
    json::decode(ctx.req.msg.body(), req);
  } catch (const std::exception&) {
    throw http::HttpError{400, "Invalid request body"};
  }
  if (!req.BatchIDs || req.BatchIDs->empty()) throw http::HttpError{400, "No batch_ids provided"};
  const std::string format = ctx.req.query("format");
  const bool binary = format == "binary";
  if (!binary && !format.empty()) throw http::HttpError{400, "invalid format: " + format + " (binary)"};
  http::requireDatabase(storage::db);

  std::vector<BatchData> result;
  const std::vector<std::string>& keys = *req.BatchIDs;
  if (keys.size() < kSplitFrom) {
    const std::vector<std::string>* all = &keys;
    auto load = [all](storage::Conn& c) { return getBatchDataByCompositeKeys(c, *all); };
    result = co_await readJob(ctx, load);
  } else {
    // Many keys: two halves read side by side on two connections, joined
    // in order. The halves are independent; a key repeated across them is
    // read twice. Keys are checked first, so that a bad one is refused
    // with the same answer as when they are read in one go.
    for (const std::string& k : keys) parseCompositeKey(k);
    const std::vector<std::string> front(keys.begin(), keys.begin() + keys.size() / 2);
    const std::vector<std::string> back(keys.begin() + keys.size() / 2, keys.end());
    const std::vector<std::string>* a = &front;
    const std::vector<std::string>* b = &back;
    auto loadA = [a](storage::Conn& c) { return getBatchDataByCompositeKeys(c, *a); };
    auto loadB = [b](storage::Conn& c) { return getBatchDataByCompositeKeys(c, *b); };
    auto [first, second] = co_await readJobsSideBySide(ctx, loadA, loadB);
    result = std::move(first);
    result.insert(result.end(), std::make_move_iterator(second.begin()), std::make_move_iterator(second.end()));
  }

  if (binary) {
    // Only the header is JSON; a CHX or MType it cannot carry fails as below.
    std::string body = http::encodeOr500<json::EncodeError>([&] { return encodeDataBinary(result); });
    ctx.res.headers.set(boost::beast::http::field::content_type, "application/octet-stream");
    ctx.res.body = std::move(body);
    co_return;
  }
  // Nothing found is written as null, not as [].
  if (result.empty()) {
    ctx.res.json("null\n");
    co_return;
  }
  // A non-finite value (PostgreSQL stores them) cannot be sent as JSON; say
  // so rather than answer 200 with an empty body.
  std::string body = http::encodeOr500<json::EncodeError>([&] { return json::encode(result); });
  ctx.res.json(std::move(body));
}

}  // namespace

boost::asio::awaitable<void> apiData(http::Context& ctx) { co_await http::answer(ctx, batchData(ctx)); }

}  // namespace varnodel::query
