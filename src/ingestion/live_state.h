#pragma once
// Process-wide live state shared by every ingestion connection and /refresh.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "ingestion/instrument_message.h"

namespace varnodel::ingestion {

// Guards WEBtime_MSG_BYPCdata, WEBtime_x_BYPCdata, count_interval and
// liveVersion. Held only for decoding into a record, advancing the counter or
// copying out; never across a pause, a database call or a network write.
extern std::mutex liveLock;

// Every message that decodes is decoded into this record, so absent keys keep
// the values of earlier messages.
extern SendMSG_BYPC WEBtime_MSG_BYPCdata;
// Every measurement frame marked "A001" is decoded into this record.
extern SendMSG_BYPC WEBtime_x_BYPCdata;
// Decimation counter of data-phase frames, over all connections.
extern int64_t count_interval;
// Bumped whenever one of the two records may have changed, so readers can
// tell whether what they derived from them is still current.
extern uint64_t liveVersion;

// Phase flag: 1 data phase, 0 axis phase. Single atomic accesses only.
inline constexpr int64_t kDataPhase = 1;
inline constexpr int64_t kAxisPhase = 0;
extern std::atomic<int64_t> EXCAL_file_hard_two;

}  // namespace varnodel::ingestion
