/*
 * Defines the process-wide live records, their counters and the phase flag, which starts in the
 * data phase.
 */
#include "ingestion/live_state.h"

namespace varnodel::ingestion {

std::mutex liveLock;
SendMSG_BYPC WEBtime_MSG_BYPCdata;
SendMSG_BYPC WEBtime_x_BYPCdata;
int64_t count_interval = 0;
uint64_t liveVersion = 0;
std::atomic<int64_t> EXCAL_file_hard_two{kDataPhase};

}  // namespace varnodel::ingestion
