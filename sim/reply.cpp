#include "reply.h"

#include <charconv>

namespace varnodel::sim {

namespace {

// Reads the decimal time after the code; returns the rest of the text, or
// false when there are no digits.
bool readMs(std::string_view& s, int64_t& ms) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
  if (ec != std::errc() || end == s.data() || s.front() == '-') return false;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return true;
}

}  // namespace

Reply parseReply(std::string_view text) {
  Reply r;
  if (text.size() < 5 || text[4] != ',') return r;
  std::string_view code = text.substr(0, 4);
  std::string_view rest = text.substr(5);
  if (!readMs(rest, r.serverMs)) return r;
  if (code == "1001") {
    if (rest.empty()) r.kind = Reply::Ack;
  } else if (code == "2001") {
    if (rest.substr(0, 2) == " ,") {
      r.kind = Reply::Echo;
      r.echoed = rest.substr(2);
    }
  } else if (code == "3001") {
    if (rest == " ,") r.kind = Reply::AxisRequest;
  }
  return r;
}

}  // namespace varnodel::sim
