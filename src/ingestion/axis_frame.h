#pragma once
// Rules for a measurement frame handled in the axis phase: the axis test and
// the X axis handed to the capture writer.
#include <cstddef>
#include <optional>
#include <vector>

namespace varnodel::ingestion {

// The even positions 0, 2, ..., 4094 carry the 2048 X values of a full axis.
inline constexpr size_t kAxisPoints = 2048;
// DataX is twice as long as the axis: the tail repeats the last value.
inline constexpr size_t kDataXLen = 4096;

// The first position the axis test reads that a frame of `size` values lacks.
std::optional<size_t> axisTestMissing(size_t size);
// A genuine axis rises: position 200 minus position 99 is at least 1.
// Requires !axisTestMissing(data.size()).
bool axisTestPasses(const std::vector<double>& data);

// The first even position up to 4094 that a frame of `size` values lacks.
std::optional<size_t> dataXMissing(size_t size);
// kDataXLen entries: entry k is position 2k when that is above 0, else 0;
// then every entry above the highest non-zero one takes its value.
// Requires !dataXMissing(data.size()).
std::vector<double> buildDataX(const std::vector<double>& data);

}  // namespace varnodel::ingestion
