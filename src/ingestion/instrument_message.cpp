/*
 * Decodes instrument messages, applies them to stored records and formats the status replies.
 * decodeMessage returns a mask of the fields the message set. applyMessage copies exactly those
 * fields into a record, handling Data on its own so it can be cut to keepValues.
 */
#include "ingestion/instrument_message.h"

#include <algorithm>
#include <cstddef>
#include <tuple>

#include "core/logger.h"
#include "core/text.h"

namespace varnodel::ingestion {

uint64_t decodeMessage(std::string_view text, SendMSG_BYPC& out) {
  return json::decodeTracked(text, out, json::Trailing::WhitespaceOnly);
}

namespace {

constexpr size_t kFields = std::tuple_size_v<decltype(SendMSG_BYPC::jsonFields())>;
// Pins Data as the last field, so kDataField is that field's bit; moving Data elsewhere in
// jsonFields fails the build.
static_assert(std::get<kFields - 1>(SendMSG_BYPC::jsonFields()).member == &SendMSG_BYPC::Data);
constexpr uint64_t kDataField = uint64_t{1} << (kFields - 1);

}  // namespace

void applyMessage(const SendMSG_BYPC& decoded, uint64_t set, SendMSG_BYPC& record, size_t keepValues) {
  json::copyFields(decoded, record, set & ~kDataField);
  if (set & kDataField) {
    // Example: 5000 decoded values with keepValues 2048 keep the first 2048; a shorter list is
    // kept whole.
    const size_t n = std::min(decoded.Data.size(), keepValues);
    record.Data.assign(decoded.Data.begin(), decoded.Data.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

int64_t parseUnixtime(std::string_view s) {
  const text::ParsedInt p = text::parseInteger(s);
  // Only a Malformed outcome gives 0; every other outcome returns p.value unchanged.
  return p.outcome == text::ParsedInt::Malformed ? 0 : p.value;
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
