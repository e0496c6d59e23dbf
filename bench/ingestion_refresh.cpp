// /refresh: building and encoding the live view afresh against answering from
// the kept answer, and the decode of one full instrument message.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/http_types.h"
#include "ingestion/instrument_message.h"
#include "ingestion/live_state.h"
#include "ingestion/live_view.h"
#include "ingestion/refresh_handler.h"
#include "json/json.h"

using namespace varnodel;
using namespace varnodel::ingestion;

namespace {

// An arithmetic run starting at from, with step 1.37. For example, values(3, 3.5) gives 3.5, 4.87,
// 6.24.
std::vector<double> values(size_t n, double from) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = from + static_cast<double>(i) * 1.37;
  return v;
}

// The live state is written and liveVersion increased under the same lock.
void fillLiveState() {
  std::lock_guard lock(liveLock);
  WEBtime_MSG_BYPCdata.SN = "SIM001";
  WEBtime_MSG_BYPCdata.CHX = "1";
  WEBtime_MSG_BYPCdata.Unixtime1 = "1700000000123";
  WEBtime_MSG_BYPCdata.Data = values(4096, 3.5);
  WEBtime_x_BYPCdata.Data = values(4096, 200.25);
  ++liveVersion;
}

void BM_LiveViewBuildAndEncode(benchmark::State& state) {
  fillLiveState();
  for (auto _ : state) {
    std::string body;
    {
      std::lock_guard lock(liveLock);
      // The lock is held through both the build and the encode, so the lock is part of each timed
      // iteration.
      body = json::encode(buildLiveView(WEBtime_MSG_BYPCdata, WEBtime_x_BYPCdata, 1700000002));
    }
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_LiveViewBuildAndEncode);

// The whole handler while nothing changes: the kept answer is reused.
void BM_RefreshUnchanged(benchmark::State& state) {
  fillLiveState();
  boost::asio::io_context ioc;
  for (auto _ : state) {
    http::Request req;
    http::Response res;
    http::Context ctx(req, res);
    // Each iteration spawns the handler coroutine and runs the context until it has finished.
    boost::asio::co_spawn(ioc, home(ctx), boost::asio::detached);
    ioc.run();
    // run() leaves the context stopped once it runs out of work. Without restart, the next
    // iteration's run() would return at once without running the handler.
    ioc.restart();
    benchmark::DoNotOptimize(res.body);
  }
}
BENCHMARK(BM_RefreshUnchanged);

void BM_DecodeFullMessage(benchmark::State& state) {
  SendMSG_BYPC m;
  m.Unixtime1 = "1700000000123";
  m.Commands1 = "1001";
  m.SN = "SIM001";
  m.CHX = "1";
  m.Data = values(4096, 12.0);
  // The encoded text is made once. Its length feeds the bytes/s figure.
  const std::string text = json::encode(m);
  for (auto _ : state) {
    SendMSG_BYPC out;
    decodeMessage(text, out);
    benchmark::DoNotOptimize(out.Data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeFullMessage);

}  // namespace

BENCHMARK_MAIN();
