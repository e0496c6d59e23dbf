#include "ingestion/instrument_message.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <tuple>

#include "core/logger.h"

namespace varnodel::ingestion {

uint64_t decodeMessage(std::string_view text, SendMSG_BYPC& out) {
  return json::decodeTracked(text, out, json::Trailing::WhitespaceOnly);
}

namespace {

constexpr size_t kFields = std::tuple_size_v<decltype(SendMSG_BYPC::jsonFields())>;
static_assert(std::get<kFields - 1>(SendMSG_BYPC::jsonFields()).member == &SendMSG_BYPC::Data);
constexpr uint64_t kDataField = uint64_t{1} << (kFields - 1);

}  // namespace

void applyMessage(const SendMSG_BYPC& decoded, uint64_t set, SendMSG_BYPC& record, size_t keepValues) {
  json::copyFields(decoded, record, set & ~kDataField);
  if (set & kDataField) {
    const size_t n = std::min(decoded.Data.size(), keepValues);
    record.Data.assign(decoded.Data.begin(), decoded.Data.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// Hand-written: std::from_chars rejects a leading "+" and gives no value on
// overflow, where the clamped limit is wanted.
int64_t parseUnixtime(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Accumulate the magnitude as unsigned; the limit of a negative value is one
  // larger than that of a positive one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  uint64_t v = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (!overflow && v > (limit - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (negative) return v == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

std::string ackReply(int64_t ms) { return "1001," + std::to_string(ms); }

std::string echoReply(int64_t ms, std::string_view received) {
  std::string reply = "2001," + std::to_string(ms) + " ,";
  reply.append(received);
  return reply;
}

std::string axisRequestReply(int64_t ms) { return "3001," + std::to_string(ms) + " ,"; }

std::string ackReply() { return ackReply(timeNow_13_int64()); }
std::string echoReply(std::string_view received) { return echoReply(timeNow_13_int64(), received); }
std::string axisRequestReply() { return axisRequestReply(timeNow_13_int64()); }

}  // namespace varnodel::ingestion
