#pragma once
// /api/waterfall: one Y series of a batch's frames over time, as a matrix of
// rows (frames, in time order) by columns (X positions) that a page draws as
// a heat map directly.
//
// The answer is a JSON header line and then the matrix as raw 32-bit floats:
// a matrix of width × height cells is 4 bytes a cell instead of 8 to 12
// characters of JSON text to parse, and the page wraps it in a Float32Array
// (or a WebGL texture) without a copy.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http_types.h"
#include "json/json.h"
#include "storage/capture_ranges.h"
#include "storage/database.h"

namespace varnodel::query {

inline constexpr int64_t kDefaultWaterfallWidth = 2048;
inline constexpr int64_t kDefaultWaterfallHeight = 1024;
inline constexpr int64_t kMaxWaterfallSide = 4096;
inline constexpr int64_t kMaxWaterfallCells = 4 * 1024 * 1024;

// What the header line says.
struct WaterfallHeader {
  int64_t BatchCounter = 0;
  std::string SN;
  std::string Series;  // "y1" or "y2"
  int64_t Frames = 0;     // frames read
  int64_t Positions = 0;  // values of the longest frame
  int64_t Rows = 0;
  int64_t Cols = 0;
  bool Reduced = false;
  int64_t Planes = 1;  // 1: one value a cell; 2: the cells' minimum, then their maximum
  std::optional<double> VMin;  // over every value read; null when there was none
  std::optional<double> VMax;
  std::vector<std::optional<double>> XLo;  // per column: X at its first and last position
  std::vector<std::optional<double>> XHi;  // (null past the end of the batch's X axis)
  std::vector<int64_t> TLo;  // per row: unixtime1 of its first and last frame
  std::vector<int64_t> THi;
  std::vector<int64_t> Idx;  // per row: idx of its first frame (its key: batch|sn|idx|t_lo)

  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::field("batch_counter", &WaterfallHeader::BatchCounter), json::field("sn", &WaterfallHeader::SN),
        json::field("series", &WaterfallHeader::Series), json::field("frames", &WaterfallHeader::Frames),
        json::field("positions", &WaterfallHeader::Positions), json::field("rows", &WaterfallHeader::Rows),
        json::field("cols", &WaterfallHeader::Cols), json::field("reduced", &WaterfallHeader::Reduced),
        json::field("planes", &WaterfallHeader::Planes), json::field("vmin", &WaterfallHeader::VMin),
        json::field("vmax", &WaterfallHeader::VMax), json::field("x_lo", &WaterfallHeader::XLo),
        json::field("x_hi", &WaterfallHeader::XHi), json::field("t_lo", &WaterfallHeader::TLo),
        json::field("t_hi", &WaterfallHeader::THi), json::field("idx", &WaterfallHeader::Idx));
  }
};

struct Waterfall {
  WaterfallHeader header;
  // Planes × rows × cols, row-major; NaN where a cell holds no value.
  std::vector<float> cells;
};

// The frames are the batch's entries in the range directory for the series
// and the trimmed SN, each given the time stamp of its header row (frames
// sharing an idx are paired with their header rows in the order stored; a
// frame without one is left out). With more frames than `height`, rows take
// consecutive frames in equal numbers; with more positions than `width`,
// columns take consecutive positions; each cell then keeps the minimum and
// the maximum of its values. nullopt when the batch has no such frame.
// Throws storage::DbError.
std::optional<Waterfall> readWaterfall(storage::Conn& conn, int64_t batch, std::string_view sn,
                                       storage::Series series, int64_t width, int64_t height);

// The header as one JSON line, padded with blanks so that the floats after
// it start at a multiple of 8 bytes, then the cells as little-endian floats.
std::string encodeWaterfall(const Waterfall& w);

boost::asio::awaitable<void> apiWaterfall(http::Context& ctx);

}  // namespace varnodel::query
