/*
 * Encodes frames as one JSON header line followed by raw little-endian doubles. encodeDataBinary
 * finds the distinct X axes by comparing their values, records each frame's axis number and series
 * lengths in the header, and pads the header so the numbers start on an 8-byte boundary. It then
 * appends every distinct axis, and after those each frame's Y1 and Y2, through appendDoubles.
 */
#include "query/data_binary.h"

#include <bit>
#include <cstring>
#include <tuple>

#include "json/json.h"

namespace varnodel::query {

namespace {

struct FrameHeader {
  int64_t BatchCounter = 0;
  int64_t Unixtime1 = 0;
  std::string CHX;
  std::string MType;
  int64_t X = 0;
  int64_t Y1 = 0;
  int64_t Y2 = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("batch_counter", &FrameHeader::BatchCounter),
                           json::field("unixtime1", &FrameHeader::Unixtime1), json::field("CHX", &FrameHeader::CHX),
                           json::field("MType", &FrameHeader::MType), json::field("x", &FrameHeader::X),
                           json::field("y1", &FrameHeader::Y1), json::field("y2", &FrameHeader::Y2));
  }
};

struct Header {
  std::vector<FrameHeader> Frames;
  std::vector<int64_t> Axes;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("frames", &Header::Frames), json::field("axes", &Header::Axes));
  }
};

void appendDoubles(std::string& out, const std::vector<double>& v) {
  // On little-endian hosts the bytes in memory already match the format, so one copy is enough;
  // otherwise each value's bits go out lowest byte first.
  if constexpr (std::endian::native == std::endian::little) {
    const size_t at = out.size();
    out.resize(at + v.size() * sizeof(double));
    // The copy is skipped for an empty vector, whose data() may be null.
    if (!v.empty()) std::memcpy(out.data() + at, v.data(), v.size() * sizeof(double));
  } else {
    for (double d : v) {
      const auto bits = std::bit_cast<uint64_t>(d);
      for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>((bits >> shift) & 0xff));
    }
  }
}

}  // namespace

std::string encodeDataBinary(const std::vector<BatchData>& frames) {
  Header h;
  std::vector<const std::vector<double>*> axes;
  size_t values = 0;
  for (const BatchData& d : frames) {
    // Axes are few (one per batch and length), so a linear search is enough.
    size_t a = 0;
    while (a < axes.size() && *axes[a] != d.DataX1) a++;
    // `frames` is only read here, so the stored pointers stay valid until the axes are written.
    if (a == axes.size()) {
      axes.push_back(&d.DataX1);
      h.Axes.push_back(static_cast<int64_t>(d.DataX1.size()));
      values += d.DataX1.size();
    }
    // "x" is the axis's position in h.Axes, which is also the order the axes are written after the
    // header.
    h.Frames.push_back({d.BatchCounter, d.Unixtime1, d.CHX, d.MType, static_cast<int64_t>(a),
                        static_cast<int64_t>(d.DataY1.size()), static_cast<int64_t>(d.DataY2.size())});
    values += d.DataY1.size() + d.DataY2.size();
  }
  std::string out = json::encode(h);
  out.pop_back();  // the line feed, written after the padding
  while ((out.size() + 1) % 8 != 0) out.push_back(' ');
  out.push_back('\n');
  // Each distinct axis is counted once, plus every Y1 and Y2 value.
  out.reserve(out.size() + values * sizeof(double));
  for (const auto* x : axes) appendDoubles(out, *x);
  for (const BatchData& d : frames) {
    appendDoubles(out, d.DataY1);
    appendDoubles(out, d.DataY2);
  }
  return out;
}

}  // namespace varnodel::query
