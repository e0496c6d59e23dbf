#pragma once
// Process-wide values fixed at start-up and shared by every subsystem.
#include <atomic>
#include <cstdint>

namespace varnodel {

// Save interval: one data-phase frame in Time_interval + 1 is stored.
// Written only during start-up, before the listener starts.
extern int64_t Time_interval;

// Last batch counter handed out; seeded with the Unix time in seconds at
// process initialisation, raised at start-up to the largest stored counter
// when that is higher, and only ever advanced atomically.
extern std::atomic<int64_t> batchSeq;

}  // namespace varnodel
