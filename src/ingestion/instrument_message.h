#pragma once
// The instrument message an instrument PC sends over /socket, and the status
// lines the server answers with.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace varnodel::ingestion {

// Every key but "Data" carries a JSON string, numbers included.
struct SendMSG_BYPC {
  std::string Unixtime1;
  std::string Commands1;
  std::string PcMAC;
  std::string SN;
  std::string USBPortID;
  std::string Commands2;
  std::string CHX;
  std::string NumChannels;
  std::string Packagesnum;
  std::string MType;
  std::string OV_Mode;
  std::vector<double> Data;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("Unixtime1", &SendMSG_BYPC::Unixtime1),
                           json::field("commands1", &SendMSG_BYPC::Commands1),
                           json::field("PcMAC", &SendMSG_BYPC::PcMAC),
                           json::field("SN", &SendMSG_BYPC::SN),
                           json::field("USBPortID", &SendMSG_BYPC::USBPortID),
                           json::field("commands2", &SendMSG_BYPC::Commands2),
                           json::field("CHX", &SendMSG_BYPC::CHX),
                           json::field("NumChannels", &SendMSG_BYPC::NumChannels),
                           json::field("Packagesnum", &SendMSG_BYPC::Packagesnum),
                           json::field("MType", &SendMSG_BYPC::MType),
                           json::field("OV_Mode", &SendMSG_BYPC::OV_Mode),
                           json::field("Data", &SendMSG_BYPC::Data));
  }
};

// Codes are compared as exact byte strings.
inline constexpr std::string_view kMeasurementFrame = "1001";
inline constexpr std::string_view kEchoRequest = "2001";
inline constexpr std::string_view kAxisMark = "A001";

// Decodes one message into `out` in place: absent keys and nulls leave their
// field as it was, a null "Data" empties the list, a top-level null changes
// nothing. Only white space may follow the value. Throws json::DecodeError;
// `out` may then be partly updated. Returns the fields the message set, for
// applyMessage.
uint64_t decodeMessage(std::string_view text, SendMSG_BYPC& out);

// Gives `record` what decoding the same message into it would have given,
// keeping no more than the first `keepValues` values of Data: `decoded` and
// `set` come from decodeMessage. Cheaper than decoding again.
void applyMessage(const SendMSG_BYPC& decoded, uint64_t set, SendMSG_BYPC& record,
                  size_t keepValues = SIZE_MAX);

// Base-10 signed 64-bit with an optional sign. Out of range clamps to the
// nearest limit; anything else that does not parse gives 0.
int64_t parseUnixtime(std::string_view text);

// The replies, each with the given time in milliseconds...
std::string ackReply(int64_t ms);                                // "1001,<ms>"
std::string echoReply(int64_t ms, std::string_view received);    // "2001,<ms> ,<received>"
std::string axisRequestReply(int64_t ms);                        // "3001,<ms> ,"
// ...and with a fresh reading of the clock.
std::string ackReply();
std::string echoReply(std::string_view received);
std::string axisRequestReply();

}  // namespace varnodel::ingestion
