// Reader throughput on a full instrument message (4096 floats, ~36 KB),
// against simdjson's on-demand parser filling the same record and a bare
// std::from_chars loop over the same numbers.
#include <benchmark/benchmark.h>

#include <charconv>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"
#include "sample_frame.h"

#ifdef VARNODEL_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace json = varnodel::json;

namespace {

// The JSON keys differ from the member names in places, such as commands1 for Commands1. The
// jsonFields tuple pairs each key with its member.
struct Message {
  std::string Unixtime1, Commands1, PcMAC, SN, USBPortID, Commands2, CHX, NumChannels, Packagesnum, MType, OV_Mode;
  std::vector<double> Data;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("Unixtime1", &Message::Unixtime1), json::field("commands1", &Message::Commands1),
                           json::field("PcMAC", &Message::PcMAC), json::field("SN", &Message::SN),
                           json::field("USBPortID", &Message::USBPortID), json::field("commands2", &Message::Commands2),
                           json::field("CHX", &Message::CHX), json::field("NumChannels", &Message::NumChannels),
                           json::field("Packagesnum", &Message::Packagesnum), json::field("MType", &Message::MType),
                           json::field("OV_Mode", &Message::OV_Mode), json::field("Data", &Message::Data));
  }
};

const std::string& message() {
  // Built once, with each of the 4096 values printed to four decimals.
  static const std::string text = varnodel::bench::sampleFrameMessage("%.4f");
  return text;
}

void BM_DecodeIntoSnapshot(benchmark::State& state) {
  const std::string& text = message();
  // BM_DecodeIntoFresh below builds a new Message each iteration. That makes its construction and
  // first allocations part of what it times.
  Message m;  // decoded into again and again, as the live snapshot is
  for (auto _ : state) {
    json::decode(text, m, json::Trailing::WhitespaceOnly);
    benchmark::DoNotOptimize(m.Data.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeIntoSnapshot);

void BM_DecodeIntoFresh(benchmark::State& state) {
  const std::string& text = message();
  for (auto _ : state) {
    Message m;
    json::decode(text, m, json::Trailing::WhitespaceOnly);
    benchmark::DoNotOptimize(m.Data.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeIntoFresh);

#ifdef VARNODEL_HAVE_SIMDJSON
void BM_SimdjsonOnDemand(benchmark::State& state) {
  const std::string& text = message();
  // padded_string copies the text with the trailing padding simdjson needs. The parser is reused
  // across iterations.
  simdjson::padded_string padded(text);
  simdjson::ondemand::parser parser;
  Message m;
  std::string* strings[] = {&m.Unixtime1, &m.Commands1, &m.PcMAC, &m.SN, &m.USBPortID, &m.Commands2,
                            &m.CHX, &m.NumChannels, &m.Packagesnum, &m.MType, &m.OV_Mode};
  const std::string_view keys[] = {"Unixtime1", "commands1", "PcMAC", "SN", "USBPortID", "commands2",
                                   "CHX", "NumChannels", "Packagesnum", "MType", "OV_Mode"};
  for (auto _ : state) {
    auto doc = parser.iterate(padded);
    for (auto fieldResult : doc.get_object()) {
      // value_unsafe skips the per-call error checks. Correctness is checked once, after the loop.
      auto f = fieldResult.value_unsafe();
      const std::string_view key = f.unescaped_key().value_unsafe();
      if (key == "Data") {
        // Clearing keeps the vector's capacity, so after the first iteration push_back does not
        // reallocate.
        m.Data.clear();
        for (auto v : f.value().get_array()) m.Data.push_back(v.get_double().value_unsafe());
        continue;
      }
      // The key is matched by a linear scan over the 11 string keys. A key found in none is not
      // read, and on-demand parsing skips it.
      for (size_t i = 0; i < 11; ++i)
        if (key == keys[i]) {
          const std::string_view v = f.value().get_string().value_unsafe();
          strings[i]->assign(v.data(), v.size());
          break;
        }
    }
    benchmark::DoNotOptimize(m.Data.data());
  }
  // "SN20240601" and the 4096 count are what sampleFrameMessage writes.
  if (m.Data.size() != 4096 || m.SN != "SN20240601") state.SkipWithError("simdjson read the message wrongly");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SimdjsonOnDemand);
#endif

void BM_FromCharsLoop(benchmark::State& state) {
  const std::string& text = message();
  // The header strings contain no '[', so the first one opens the Data array.
  const char* begin = text.data() + text.find('[') + 1;
  const char* end = text.data() + text.size();
  std::vector<double> out;
  for (auto _ : state) {
    out.clear();
    for (const char* p = begin; p < end;) {
      double v;
      const auto r = std::from_chars(p, end, v);
      out.push_back(v);
      p = r.ptr + 1;  // the comma, or the closing bracket
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Bytes are counted over the whole message, not only the parsed array, so the figure compares
  // directly with the decoders'.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_FromCharsLoop);

}  // namespace

BENCHMARK_MAIN();
