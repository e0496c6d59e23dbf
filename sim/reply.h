#pragma once
// The server's replies on /socket. Each is one WebSocket message of plain
// text, of the same message type (text or binary) as the message it answers:
//   "1001,<ms>"              acknowledgement of a measurement frame; they come
//                            in the order the frames were sent
//   "2001,<ms> ,<message>"   echo of an echo request, the message byte for byte
//   "3001,<ms> ,"            axis request: send an axis frame next
// <ms> is the server's clock in milliseconds since the Unix epoch. For one
// received message the command reply (1001 or 2001) comes first and an axis
// request, if one is pending, after it.
#include <cstdint>
#include <string_view>

namespace varnodel::sim {

struct Reply {
  enum Kind { Ack, Echo, AxisRequest, Unknown } kind = Unknown;
  int64_t serverMs = 0;
  std::string_view echoed;  // Echo only: the echoed message, a view into the input
};

// Classifies one reply. Anything not exactly in one of the three forms is
// Unknown.
Reply parseReply(std::string_view text);

}  // namespace varnodel::sim
