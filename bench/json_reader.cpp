// Reader throughput on a full instrument message (4096 floats, ~36 KB),
// against simdjson's on-demand parser filling the same record and a bare
// std::from_chars loop over the same numbers.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"

#ifdef VARNODEL_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace json = varnodel::json;

namespace {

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
  static const std::string text = [] {
    std::string s =
        R"({"Unixtime1":"1717171717123","commands1":"1001","PcMAC":"00-1A-2B-3C-4D-5E","SN":"SN20240601",)"
        R"("USBPortID":"3","commands2":"0000","CHX":"1","NumChannels":"2","Packagesnum":"4096","MType":"1",)"
        R"("OV_Mode":"0","Data":[)";
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> dist(100.0, 9999.0);
    char buf[32];
    for (int i = 0; i < 4096; ++i) {
      if (i) s.push_back(',');
      std::snprintf(buf, sizeof buf, "%.4f", dist(rng));
      s += buf;
    }
    s += "]}";
    return s;
  }();
  return text;
}

void BM_DecodeIntoSnapshot(benchmark::State& state) {
  const std::string& text = message();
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
      auto f = fieldResult.value_unsafe();
      const std::string_view key = f.unescaped_key().value_unsafe();
      if (key == "Data") {
        m.Data.clear();
        for (auto v : f.value().get_array()) m.Data.push_back(v.get_double().value_unsafe());
        continue;
      }
      for (size_t i = 0; i < 11; ++i)
        if (key == keys[i]) {
          const std::string_view v = f.value().get_string().value_unsafe();
          strings[i]->assign(v.data(), v.size());
          break;
        }
    }
    benchmark::DoNotOptimize(m.Data.data());
  }
  if (m.Data.size() != 4096 || m.SN != "SN20240601") state.SkipWithError("simdjson read the message wrongly");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SimdjsonOnDemand);
#endif

void BM_FromCharsLoop(benchmark::State& state) {
  const std::string& text = message();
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
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_FromCharsLoop);

}  // namespace

BENCHMARK_MAIN();
