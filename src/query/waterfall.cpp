#include "query/waterfall.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "http/answer.h"
#include "query/keyed_reads.h"
#include "query/parse_int.h"
#include "query/read_job.h"

namespace varnodel::query {

namespace {

using storage::Conn;
using storage::IdRange;
using storage::Rows;
using storage::Series;

// A frame of the series: its directory entry and its header row's time.
struct Frame {
  int64_t idx = 0;
  int64_t first = 0, last = 0, n = 0;
  int64_t t = 0;
};

constexpr const char* kEntriesSQL =
    "SELECT idx, first_id, last_id, n FROM capture_ranges "
    "WHERE batch_counter = $1 AND series = $2 AND TRIM(sn) = $3 ORDER BY first_id";
constexpr const char* kHeadersSQL =
    "SELECT idx, unixtime1 FROM capture_points WHERE batch_counter = $1 AND TRIM(sn) = $2 ORDER BY id";

// The frames in time order, each paired with a header row.
std::vector<Frame> framesOf(Conn& conn, int64_t batch, std::string_view sn, Series series) {
  // In the order stored, per idx.
  std::map<int64_t, std::vector<Frame>> entries;
  {
    auto rows = conn.query(kEntriesSQL, {batch, static_cast<int64_t>(series), sn});
    while (rows->next()) {
      auto idx = rows->nullableInt64(0);
      if (!idx) continue;
      entries[*idx].push_back({*idx, rows->int64(1), rows->int64(2), rows->int64(3), 0});
    }
  }
  std::map<int64_t, std::vector<int64_t>> times;
  {
    auto rows = conn.query(kHeadersSQL, {batch, sn});
    while (rows->next()) {
      auto idx = rows->nullableInt64(0);
      auto t = rows->nullableInt64(1);
      if (idx && t) times[*idx].push_back(*t);
    }
  }
  // An idx can have more header rows than frames of values (the axis frame
  // shares idx 1 with the first data frame, and is stored first) or repeat
  // after a reconnect: pair the last frames with the last header rows.
  std::vector<Frame> out;
  for (auto& [idx, list] : entries) {
    auto it = times.find(idx);
    if (it == times.end()) continue;
    const std::vector<int64_t>& ts = it->second;
    const size_t k = std::min(list.size(), ts.size());
    for (size_t j = 0; j < k; ++j) {
      Frame f = list[list.size() - k + j];
      f.t = ts[ts.size() - k + j];
      out.push_back(f);
    }
  }
  std::sort(out.begin(), out.end(), [](const Frame& a, const Frame& b) {
    return a.t != b.t ? a.t < b.t : a.first < b.first;
  });
  return out;
}

// The first and last position of column c of `cols` over `positions`.
int64_t firstPosition(int64_t c, int64_t cols, int64_t positions) { return (c * positions + cols - 1) / cols; }

}  // namespace

std::optional<Waterfall> readWaterfall(Conn& conn, int64_t batch, std::string_view sn, Series series, int64_t width,
                                       int64_t height) {
  const std::vector<Frame> frames = framesOf(conn, batch, sn, series);
  if (frames.empty()) return std::nullopt;

  Waterfall w;
  WaterfallHeader& h = w.header;
  h.BatchCounter = batch;
  h.SN = std::string(sn);
  h.Series = series == Series::Y2 ? "y2" : "y1";
  h.Frames = static_cast<int64_t>(frames.size());
  for (const Frame& f : frames) h.Positions = std::max(h.Positions, f.n);
  h.Rows = std::min(h.Frames, height);
  h.Cols = std::min(h.Positions, width);
  h.Reduced = h.Rows < h.Frames || h.Cols < h.Positions;
  h.Planes = h.Reduced ? 2 : 1;
  const int64_t F = h.Frames, P = h.Positions, R = h.Rows, C = h.Cols;

  // Rows: consecutive frames in equal numbers.
  std::vector<int64_t> rowOf(frames.size());
  h.TLo.assign(static_cast<size_t>(R), 0);
  h.THi.assign(static_cast<size_t>(R), 0);
  h.Idx.assign(static_cast<size_t>(R), 0);
  for (int64_t i = 0; i < F; ++i) {
    const int64_t r = i * R / F;
    const Frame& f = frames[static_cast<size_t>(i)];
    if (i == 0 || rowOf[static_cast<size_t>(i - 1)] != r) {
      h.TLo[static_cast<size_t>(r)] = f.t;
      h.Idx[static_cast<size_t>(r)] = f.idx;
    }
    h.THi[static_cast<size_t>(r)] = f.t;
    rowOf[static_cast<size_t>(i)] = r;
  }

  // Columns: consecutive positions; their X from the batch's axis.
  if (C > 0) {
    const std::vector<double> xs = readFrameX(conn, batch, sn);
    auto xAt = [&xs](int64_t p) -> std::optional<double> {
      if (p < 0 || p >= static_cast<int64_t>(xs.size())) return std::nullopt;
      return xs[static_cast<size_t>(p)];
    };
    for (int64_t c = 0; c < C; ++c) {
      h.XLo.push_back(xAt(firstPosition(c, C, P)));
      h.XHi.push_back(xAt(firstPosition(c + 1, C, P) - 1));
    }
  }

  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> lo(static_cast<size_t>(R * C), nan), hi(static_cast<size_t>(R * C), nan);
  std::vector<int64_t> seen(frames.size(), 0);
  // The next value of frame m, in id order.
  auto put = [&](size_t m, std::optional<double> v) {
    const int64_t pos = seen[m]++;
    if (!v || std::isnan(*v) || pos >= P) return;
    if (std::isfinite(*v)) {
      if (!h.VMin || *v < *h.VMin) h.VMin = *v;
      if (!h.VMax || *v > *h.VMax) h.VMax = *v;
    }
    const size_t cell = static_cast<size_t>(rowOf[m] * C + pos * C / P);
    const float f = static_cast<float>(*v);
    if (std::isnan(lo[cell]) || f < lo[cell]) lo[cell] = f;
    if (std::isnan(hi[cell]) || f > hi[cell]) hi[cell] = f;
  };
  const std::string table(storage::seriesTable(series));

  // Frames whose ids were all their own when written (as one writer stores
  // them) hold exactly the rows of their range: frames side by side are read
  // by one statement each run, by id alone.
  const bool dense = std::all_of(frames.begin(), frames.end(), [](const Frame& f) { return f.n == f.last - f.first + 1; });
  if (dense) {
    std::vector<size_t> byFirst(frames.size());
    for (size_t i = 0; i < byFirst.size(); ++i) byFirst[i] = i;
    std::sort(byFirst.begin(), byFirst.end(), [&](size_t a, size_t b) { return frames[a].first < frames[b].first; });
    const std::string sql = "SELECT id, data_value FROM " + table + " WHERE id BETWEEN $1 AND $2 ORDER BY id";
    for (size_t k = 0; k < byFirst.size();) {
      size_t end = k + 1;
      while (end < byFirst.size() && frames[byFirst[end]].first == frames[byFirst[end - 1]].last + 1) ++end;
      auto rows = conn.query(sql, {frames[byFirst[k]].first, frames[byFirst[end - 1]].last});
      size_t j = k;
      while (rows->next()) {
        const int64_t id = rows->int64(0);
        while (id > frames[byFirst[j]].last) ++j;
        put(byFirst[j], rows->nullableFloat64(1));
      }
      k = end;
    }
  } else {
    // Otherwise in one pass over the frames' merged id ranges. On PostgreSQL a
    // range may hold rows of other frames, so each row is given to the frame
    // of its idx whose range holds its id.
    std::map<int64_t, std::vector<std::pair<int64_t, size_t>>> startsByIdx;  // idx -> (first id, frame)
    std::vector<IdRange> ranges;
    for (size_t i = 0; i < frames.size(); ++i) {
      startsByIdx[frames[i].idx].emplace_back(frames[i].first, i);
      ranges.push_back({frames[i].first, frames[i].last});
    }
    for (auto& [idx, starts] : startsByIdx) std::sort(starts.begin(), starts.end());

    const std::string sql = "SELECT id, idx, data_value FROM " + table +
                            " WHERE id BETWEEN $1 AND $2 AND batch_counter = $3 AND TRIM(sn) = $4 ORDER BY id";
    for (const IdRange& range : storage::mergeRanges(std::move(ranges))) {
      auto rows = conn.query(sql, {range.first, range.last, batch, sn});
      while (rows->next()) {
        const int64_t id = rows->int64(0);
        auto idx = rows->nullableInt64(1);
        if (!idx) continue;
        auto s = startsByIdx.find(*idx);
        if (s == startsByIdx.end()) continue;
        auto at = std::upper_bound(s->second.begin(), s->second.end(), std::make_pair(id, frames.size()));
        if (at == s->second.begin()) continue;
        const size_t m = std::prev(at)->second;
        if (id > frames[m].last) continue;
        put(m, rows->nullableFloat64(2));
      }
    }
  }
  w.cells = std::move(lo);
  if (h.Planes == 2) w.cells.insert(w.cells.end(), hi.begin(), hi.end());
  return w;
}

std::string encodeWaterfall(const Waterfall& w) {
  std::string out = json::encode(w.header);
  out.pop_back();  // the line feed, written after the padding
  while ((out.size() + 1) % 8 != 0) out.push_back(' ');
  out.push_back('\n');
  out.reserve(out.size() + w.cells.size() * 4);
  for (float f : w.cells) {
    const uint32_t bits = std::bit_cast<uint32_t>(f);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((bits >> shift) & 0xff));
  }
  return out;
}

namespace {

int64_t side(const http::Context& ctx, std::string_view name, int64_t fallback) {
  const std::string text = ctx.req.query(name);
  if (text.empty()) return fallback;
  auto v = parseInt64(text);
  if (!v || *v < 1 || *v > kMaxWaterfallSide)
    throw http::HttpError{400, "invalid " + std::string(name) + ": " + text + " (1 to " + std::to_string(kMaxWaterfallSide) +
                       ")"};
  return *v;
}

boost::asio::awaitable<void> waterfall(http::Context& ctx) {
  const std::string batchText = ctx.req.query("batch_counter");
  if (batchText.empty()) throw http::HttpError{400, "missing batch_counter"};
  auto b = parseInt64(batchText);
  if (!b) throw http::HttpError{400, "invalid batch_counter: " + batchText};
  const int64_t batch = *b;
  const std::string sn = ctx.req.query("sn");
  if (sn.empty()) throw http::HttpError{400, "missing sn"};
  Series series = Series::Y1;
  const std::string seriesText = ctx.req.query("series");
  if (seriesText == "y2") {
    series = Series::Y2;
  } else if (!seriesText.empty() && seriesText != "y1") {
    throw http::HttpError{400, "invalid series: " + seriesText + " (y1 or y2)"};
  }
  const int64_t width = side(ctx, "width", kDefaultWaterfallWidth);
  const int64_t height = side(ctx, "height", kDefaultWaterfallHeight);
  if (width * height > kMaxWaterfallCells)
    throw http::HttpError{400, "invalid size: width times height is at most " + std::to_string(kMaxWaterfallCells)};
  http::requireDatabase(storage::db);

  std::optional<Waterfall> result;
  const std::string* name = &sn;
  auto load = [name, batch, series, width, height](Conn& c) {
    return readWaterfall(c, batch, *name, series, width, height);
  };
  result = co_await readJob(ctx, load);
  if (!result) throw http::HttpError{404, "no frames of this batch and SN"};
  // A non-finite X value (PostgreSQL stores them) cannot go into the header.
  std::string body = http::encodeOr500<json::EncodeError>([&] { return encodeWaterfall(*result); });
  ctx.res.headers.set(boost::beast::http::field::content_type, "application/octet-stream");
  ctx.res.body = std::move(body);
}

}  // namespace

boost::asio::awaitable<void> apiWaterfall(http::Context& ctx) { co_await http::answer(ctx, waterfall(ctx)); }

}  // namespace varnodel::query
