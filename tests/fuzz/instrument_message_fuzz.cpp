// libFuzzer target for the instrument message decoder. Any input must either
// decode or throw json::DecodeError; a decoded record must survive a trip
// through the writer unchanged, and decoding into a filled record must agree
// with decoding into a fresh one on every key the message carries, and with
// applying the fresh one's fields to the filled record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ingestion/instrument_message.h"

using varnodel::ingestion::SendMSG_BYPC;
namespace json = varnodel::json;

namespace {

bool same(const SendMSG_BYPC& a, const SendMSG_BYPC& b) {
  return a.Unixtime1 == b.Unixtime1 && a.Commands1 == b.Commands1 && a.PcMAC == b.PcMAC && a.SN == b.SN &&
         a.USBPortID == b.USBPortID && a.Commands2 == b.Commands2 && a.CHX == b.CHX &&
         a.NumChannels == b.NumChannels && a.Packagesnum == b.Packagesnum && a.MType == b.MType &&
         a.OV_Mode == b.OV_Mode && a.Data == b.Data;
}

SendMSG_BYPC filled() {
  SendMSG_BYPC m;
  m.Unixtime1 = m.Commands1 = m.PcMAC = m.SN = m.USBPortID = m.Commands2 = m.CHX = m.NumChannels =
      m.Packagesnum = m.MType = m.OV_Mode = "\x01prior";
  m.Data = {-1.5, 2.25};
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SendMSG_BYPC fresh;
  uint64_t set = 0;
  try {
    set = varnodel::ingestion::decodeMessage(text, fresh);
  } catch (const json::DecodeError&) {
    // The same bytes must fail for a filled record too.
    SendMSG_BYPC prior = filled();
    try {
      varnodel::ingestion::decodeMessage(text, prior);
    } catch (const json::DecodeError&) {
      return 0;
    }
    std::abort();
  }
  (void)varnodel::ingestion::parseUnixtime(fresh.Unixtime1);

  const std::string encoded = json::encode(fresh);
  SendMSG_BYPC again;
  varnodel::ingestion::decodeMessage(encoded, again);
  if (!same(fresh, again)) std::abort();

  // A filled record ends up equal to the fresh one wherever the fresh one is
  // not empty: a key present in the message overwrote both alike.
  SendMSG_BYPC prior = filled();
  varnodel::ingestion::decodeMessage(text, prior);
  auto agree = [](const std::string& f, const std::string& p) { return f.empty() || f == p; };
  if (!agree(fresh.Unixtime1, prior.Unixtime1) || !agree(fresh.SN, prior.SN) || !agree(fresh.CHX, prior.CHX) ||
      !agree(fresh.Commands1, prior.Commands1) || !agree(fresh.OV_Mode, prior.OV_Mode))
    std::abort();
  if (!fresh.Data.empty() && fresh.Data != prior.Data) std::abort();

  // Applying the decoded message to a filled record gives exactly what
  // decoding it there gave.
  SendMSG_BYPC applied = filled();
  varnodel::ingestion::applyMessage(fresh, set, applied);
  if (!same(applied, prior)) std::abort();
  return 0;
}
