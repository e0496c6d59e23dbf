#pragma once
// /api/data?format=binary: the same frames as the JSON answer, for a page
// that overlays dozens of them. A JSON header line (padded with spaces so
// that the numbers after it start on a multiple of 8 bytes), then the
// curves as little-endian 64-bit floats:
//
//   {"frames":[{"batch_counter":…,"unixtime1":…,"CHX":…,"MType":…,
//               "x":<axis number>,"y1":<count>,"y2":<count>},…],
//    "axes":[<count>,…]}
//   every axis in turn, then every frame's Y1 and then its Y2.
//
// Frames of one batch share their X axis, so it is sent once, not once per
// frame, and the page reads the numbers as they are instead of parsing
// megabytes of text. Values JSON cannot carry (NaN, infinities) go as they
// are.
#include <cstdint>
#include <string>
#include <vector>

#include "query/api_data.h"

namespace varnodel::query {

std::string encodeDataBinary(const std::vector<BatchData>& frames);

}  // namespace varnodel::query
