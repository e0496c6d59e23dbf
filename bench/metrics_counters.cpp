// What one stored data frame costs in /metrics counters (a frame received,
// its acknowledgement latency, the writer's time, a frame stored), on one
// thread and on two threads at once (the counters' cache lines then move
// between cores), against decoding that frame's message, which every frame
// pays. The ratio counters/decode is the share of the per-frame work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "ingestion/instrument_message.h"
#include "metrics/metrics.h"

namespace {

using varnodel::metrics::FrameKind;
using varnodel::metrics::process;

void frameCounters(std::chrono::nanoseconds ack, std::chrono::nanoseconds writer) {
  process.received(FrameKind::Data).add();
  process.writerTime.observe(writer);
  process.dataFramesStored.add();
  process.ackLatency.observe(ack);
}

void BM_FrameCounters(benchmark::State& state) {
  std::chrono::nanoseconds ack(100'400'000), writer(850'000);
  for (auto _ : state) {
    frameCounters(ack, writer);
    ack += std::chrono::nanoseconds(1);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FrameCounters);
BENCHMARK(BM_FrameCounters)->Threads(2);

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
      std::snprintf(buf, sizeof buf, "%.0f", dist(rng));
      s += buf;
    }
    s += "]}";
    return s;
  }();
  return text;
}

void BM_DecodeFrame(benchmark::State& state) {
  const std::string& text = message();
  for (auto _ : state) {
    varnodel::ingestion::SendMSG_BYPC m;
    benchmark::DoNotOptimize(varnodel::ingestion::decodeMessage(text, m));
    benchmark::DoNotOptimize(m.Data.data());
  }
}
BENCHMARK(BM_DecodeFrame);

}  // namespace

BENCHMARK_MAIN();
