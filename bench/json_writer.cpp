// Writer throughput on the live snapshot's three series of 2016 points
// (6048 floats) against a bare std::to_chars loop over the same values.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace json = varnodel::json;

namespace {

// Three series, encoded under the JSON names datax1, datay1 and datay2.
struct Series {
  std::vector<double> DataX1, DataY1, DataY2;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("datax1", &Series::DataX1), json::field("datay1", &Series::DataY1),
                           json::field("datay2", &Series::DataY2));
  }
};

// Values as instruments send them: four decimals, parsed from text.
const Series& series() {
  static const Series s = [] {
    Series r;
    // The fixed seed gives the same values on every run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> y(100.0, 9999.0);
    // Printing with four fixed decimals and parsing back gives the double nearest that text. For
    // example, 1234.56789 becomes 1234.5679, as an instrument would have sent it.
    auto fourDecimals = [](double v) {
      char buf[32];
      const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4).ptr;
      double back = 0;
      std::from_chars(buf, end, back);
      return back;
    };
    // 2016 points times 3 series is the 6048 values the values/s counter assumes.
    for (int i = 0; i < 2016; ++i) {
      r.DataX1.push_back(fourDecimals(900.0 + i * 0.3971));
      r.DataY1.push_back(fourDecimals(y(rng)));
      r.DataY2.push_back(fourDecimals(y(rng)));
    }
    return r;
  }();
  return s;
}

void BM_Encode(benchmark::State& state) {
  const Series& s = series();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::encode(s);
    // Every iteration encodes the same series, so the size from the last one stands for all.
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["values/s"] = benchmark::Counter(6048.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Encode);

void BM_ToCharsLoop(benchmark::State& state) {
  const Series& s = series();
  // 32 bytes per value is room for a double's shortest text plus its comma: 6048 * 32 = 193,536
  // bytes.
  std::vector<char> buf(6048 * 32);
  size_t bytes = 0;
  for (auto _ : state) {
    char* p = buf.data();
    char* end = buf.data() + buf.size();
    for (const auto* list : {&s.DataX1, &s.DataY1, &s.DataY2})
      for (double v : *list) {
        // Without a format, to_chars writes the shortest text that reads back to the same double.
        // Only a comma follows each value, with no names or brackets, so fewer bytes are written
        // than by encode.
        p = std::to_chars(p, end, v).ptr;
        *p++ = ',';
      }
    bytes = p - buf.data();
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["values/s"] = benchmark::Counter(6048.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ToCharsLoop);

}  // namespace

BENCHMARK_MAIN();
