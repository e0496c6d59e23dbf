/*
 * Checks whether an axis frame holds the positions the axis test and the X axis read, and builds
 * the X axis from the frame's even positions.
 */
#include "ingestion/axis_frame.h"

namespace varnodel::ingestion {

namespace {
constexpr size_t kTestHigh = 200;
constexpr size_t kTestLow = 99;
}  // namespace

std::optional<size_t> axisTestMissing(size_t size) {
  // The higher position is read first.
  if (size <= kTestHigh) return kTestHigh;
  return std::nullopt;
}

bool axisTestPasses(const std::vector<double>& data) { return data[kTestHigh] - data[kTestLow] >= 1; }

std::optional<size_t> dataXMissing(size_t size) {
  const size_t needed = 2 * (kAxisPoints - 1) + 1;
  if (size >= needed) return std::nullopt;
  // Example: size 7 lacks position 7, but the first even position it lacks is 8.
  return size + (size & 1);  // the next even position
}

std::vector<double> buildDataX(const std::vector<double>& data) {
  std::vector<double> x(kDataXLen, 0.0);
  for (size_t k = 0; k < kAxisPoints; ++k)
    if (data[2 * k] > 0) x[k] = data[2 * k];
  size_t top = kDataXLen;
  for (size_t k = kDataXLen; k-- > 0;) {
    if (x[k] != 0) {
      top = k;
      break;
    }
  }
  // An all-zero axis is left all zero; otherwise the last non-zero value fills every later entry.
  if (top != kDataXLen)
    for (size_t k = top + 1; k < kDataXLen; ++k) x[k] = x[top];
  return x;
}

}  // namespace varnodel::ingestion
