/*
 * Defines the save interval and the time-seeded batch counter.
 */
#include "core/process_state.h"

#include <ctime>

namespace varnodel {

int64_t Time_interval = 3;
std::atomic<int64_t> batchSeq{static_cast<int64_t>(std::time(nullptr))};

}  // namespace varnodel
