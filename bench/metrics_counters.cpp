// What one stored data frame costs in /metrics counters (a frame received,
// its acknowledgement latency, the writer's time, a frame stored), on one
// thread and on two threads at once (the counters' cache lines then move
// between cores), against decoding that frame's message, which every frame
// pays. The ratio counters/decode is the share of the per-frame work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "ingestion/instrument_message.h"
#include "metrics/metrics.h"
#include "sample_frame.h"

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
  static const std::string text = varnodel::bench::sampleFrameMessage("%.0f");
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
