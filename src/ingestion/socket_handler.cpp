#include "ingestion/socket_handler.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket.hpp>

#include "core/logger.h"
#include "core/platform.h"
#include "core/process_state.h"
#include "core/wake_event.h"
#include "ingestion/axis_frame.h"
#include "ingestion/instrument_message.h"
#include "ingestion/instrument_stream.h"
#include "ingestion/live_devices.h"
#include "ingestion/live_state.h"
#include "ingestion/live_view.h"
#include "ingestion/message_slots.h"
#include "ingestion/phase_machine.h"
#include "ingestion/status_map.h"
#include "ingestion/websocket_upgrade.h"
#include "metrics/metrics.h"
#include "storage/capture_writer.h"
#include "storage/database.h"

namespace varnodel::ingestion {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bhttp = beast::http;

namespace {

constexpr auto kDataPhasePause = std::chrono::milliseconds(100);
constexpr auto kPaceSlack = kDataPhasePause;
constexpr auto awaitable_tuple = asio::as_tuple(asio::use_awaitable);
// Messages are read in pieces of this size, so that a large one can wait
// for its slot part way (see message_slots.h).
constexpr size_t kReadPiece = 64u << 10;
// Instrument connections have no deadlines; TCP keep-alive finds peers that
// are gone without a word (about two minutes after the last traffic).
constexpr auto kKeepAliveIdle = std::chrono::seconds(60);
constexpr auto kKeepAliveInterval = std::chrono::seconds(10);
constexpr int kKeepAliveProbes = 6;

using WebSocket = websocket::stream<InstrumentStream>;

metrics::FrameKind kindOf(const SendMSG_BYPC& m) {
  if (m.Commands1 == kMeasurementFrame)
    return m.Commands2 == kAxisMark ? metrics::FrameKind::Axis : metrics::FrameKind::Data;
  return m.Commands1 == kEchoRequest ? metrics::FrameKind::Echo : metrics::FrameKind::Other;
}

// The capture record of a frame, without the value lists.
storage::Send captureRecord(const SendMSG_BYPC& m, int64_t idx) {
  storage::Send s;
  s.Unixtime1 = parseUnixtime(m.Unixtime1);
  s.PcMAC = m.PcMAC;
  s.SN = m.SN;
  s.USBPortID = m.USBPortID;
  s.Idx = idx;
  s.CHX = m.CHX;
  s.NumChannels = m.NumChannels;
  s.Packagesnum = m.Packagesnum;
  s.MType = m.MType;
  s.OVMode = m.OV_Mode;
  return s;
}

using Clock = std::chrono::steady_clock;

// One message read from the socket, possibly ahead of its turn.
struct PendingRead {
  beast::flat_buffer buffer;
  beast::error_code ec;
  bool text = true;
  bool inFlight = false;
  Clock::time_point arrival;
  LargeMessageSlot slot;  // held while a message above kFreeMessageBytes is in flight

  // After the message has been handled: a large buffer and the slot go back.
  void done() {
    slot.release();
    buffer.clear();
    if (buffer.capacity() > kFreeMessageBytes) buffer.shrink_to_fit();
  }
};

// One accepted connection. Writes happen only from its own loop, so two never
// overlap.
class IngestionConnection {
 public:
  IngestionConnection(WebSocket ws, std::string peer)
      : ws_(std::move(ws)), peer_(std::move(peer)), wake_(ws_.get_executor()) {}

  asio::awaitable<void> run() {
    snLast_tcpmsgs.connect(peer_);
    int current = 0;
    startRead(reads_[current]);
    while (true) {
      PendingRead& read = reads_[current];
      co_await awaitRead(read);
      if (read.ec) {
        logLine("Error during message reading: 2 " + read.ec.message());
        co_return;
      }
      text_ = read.text;
      arrival_ = read.arrival;
      // Read the next message while this one is handled, so that its
      // arrival time is known: the data-phase pause counts from arrival.
      current ^= 1;
      startRead(reads_[current]);
      const auto data = read.buffer.cdata();
      const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
      const bool keep = co_await handleMessage(bytes);
      read.done();
      if (!keep) co_return;
    }
  }

  // Closes the socket and waits for the read ahead to give up its buffer;
  // the connection must outlive it.
  asio::awaitable<void> close() {
    closing_ = true;
    stop_.emit(asio::cancellation_type::terminal);  // a read waiting for a slot
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    for (auto& read : reads_) {
      if (read.inFlight) co_await awaitRead(read);
    }
  }

 private:
  // False when the connection is to end.
  asio::awaitable<bool> handleMessage(std::string_view bytes) {
    // Decoded into the fresh record first: a message that does not decode
    // then leaves the snapshot untouched, not half-updated. The snapshot
    // takes the fields the message set, as decoding it there would.
    SendMSG_BYPC msg;
    uint64_t set = 0;
    try {
      set = decodeMessage(bytes, msg);
    } catch (const json::DecodeError& e) {
      metrics::process.received(metrics::FrameKind::Invalid).add();
      consoleLine(std::string("解析失败1: ") + e.what());
      co_return false;
    }
    metrics::process.received(kindOf(msg)).add();
    {
      std::lock_guard lock(liveLock);
      applyMessage(msg, set, WEBtime_MSG_BYPCdata, kLiveValues);
      ++liveVersion;
    }

    if (msg.Commands1 == kMeasurementFrame) {
      liveDevices.record(msg, timeNow_13_int64(), storage::snLastBatch.find(msg.SN));
      if (!co_await handleMeasurement(msg, set)) co_return false;
      if (auto ec = co_await write(ackReply())) {
        logLine("Error during message writing: " + ec.message());
        co_return false;
      }
      metrics::process.ackLatency.observe(Clock::now() - arrival_);
    } else if (msg.Commands1 == kEchoRequest) {
      std::string line = "Received message:  ";
      line.append(bytes);
      consoleLine(line);
      if (auto ec = co_await write(echoReply(bytes))) {
        logLine("Error during message writing: " + ec.message());
        co_return false;
      }
    }

    std::string request = axisRequestReply();
    if (snLast_tcpmsgs.get(peer_) != kStatusNone) {
      if (auto ec = co_await write(std::move(request))) {
        logLine("Error during message writing: 3 " + ec.message());
        co_return false;
      }
      snLast_tcpmsgs.set(peer_, kStatusNone);
    }
    co_return true;
  }

  // One "1001" frame through the phase machine (phase_machine.h), stage by
  // stage. False when the connection is to end; the process ends on a
  // database failure.
  asio::awaitable<bool> handleMeasurement(const SendMSG_BYPC& msg, uint64_t set) {
    FrameFacts facts;
    facts.axisMark = msg.Commands2 == kAxisMark;
    facts.mtype = msg.MType;
    facts.chx = msg.CHX;
    facts.values = msg.Data.size();
    facts.axisRises = !axisTestMissing(msg.Data.size()) && axisTestPasses(msg.Data);
    FrameStage stage = FrameStage::Start;
    while (stage != FrameStage::Done) {
      bool due = false;
      if (stage == FrameStage::Decimated) {
        std::lock_guard lock(liveLock);
        const Decimation d = decimate(count_interval, Time_interval);
        count_interval = d.count;
        due = d.due;
      }
      FrameStep step = frameStep(stage, EXCAL_file_hard_two.load(), due, facts, indexk_);
      indexk_ = step.indexk;
      for (const FrameAction& action : step.actions) {
        if (!co_await perform(action, msg, set)) co_return false;
      }
      stage = step.next;
    }
    co_return true;
  }

  // False when the connection is to end.
  asio::awaitable<bool> perform(const FrameAction& action, const SendMSG_BYPC& msg, uint64_t set) {
    switch (action.kind) {
      case FrameAction::RecordAxis: {
        std::lock_guard lock(liveLock);
        applyMessage(msg, set, WEBtime_x_BYPCdata, kLiveValues);
        ++liveVersion;
        EXCAL_file_hard_two.store(kAxisPhase);
        break;
      }
      case FrameAction::Pause: {
        // 100 ms from the frame's arrival, not from when its turn came: a
        // sender at ten frames a second would otherwise fall further behind
        // with every frame stored. The connection still acknowledges ten
        // data-phase frames a second at most, paced like a token bucket with
        // one frame of slack: after one frame held up on its way in, the next
        // may be answered up to one pause early. With strict 100 ms spacing a
        // sender at exactly ten a second never catches up, and every frame
        // after a late one would be late by as much.
        const auto until = std::max(arrival_ + kDataPhasePause, nextSlot_ - kPaceSlack);
        nextSlot_ = std::max(nextSlot_, until) + kDataPhasePause;
        asio::steady_timer pause(co_await asio::this_coro::executor, until);
        co_await pause.async_wait(awaitable_tuple);
        break;
      }
      case FrameAction::StoreData: {
        storage::Send send = captureRecord(msg, action.value);
        // The writer reads DataX only for axis frames.
        send.DataY = msg.Data;
        const bool stored = co_await store(std::move(send), false, action.text);
        co_return stored;
      }
      case FrameAction::LogChx2:
        logLine("BYPCdata.CHX =2");
        break;
      case FrameAction::EnterPhase:
        EXCAL_file_hard_two.store(action.value);
        break;
      case FrameAction::SetStatus:
        snLast_tcpmsgs.set(peer_, action.value);
        break;
      case FrameAction::PrintNewPackage:
        consoleLine("New package " + std::to_string(msg.Data.size()) + " " +
                    std::to_string(parseUnixtime(msg.Unixtime1)));
        break;
      case FrameAction::CloseShortAxis:
        logShortAxis(msg.Data.size(), static_cast<size_t>(action.value));
        co_return false;
      case FrameAction::StoreAxis: {
        storage::Send send = captureRecord(msg, action.value);
        send.DataX = buildDataX(msg.Data);
        const bool stored = co_await store(std::move(send), true, action.text);
        co_return stored;
      }
    }
    co_return true;
  }

  // Runs the writer on a database thread. A record the writer rejects as
  // unusable (no time stamp, no serial number) ends this connection only;
  // any database failure ends the process.
  asio::awaitable<bool> store(storage::Send send, bool isFirst, std::string_view errPrefix) {
    try {
      co_await storage::db->run([&send, isFirst](storage::Conn& conn) {
        const auto start = Clock::now();
        storage::processRow(conn, send, isFirst);
        metrics::process.writerTime.observe(Clock::now() - start);
      });
    } catch (const storage::CaptureValidationError& e) {
      metrics::process.writerErrors.add();
      logLine(std::string(errPrefix) + e.what());
      co_return false;
    } catch (const std::exception& e) {
      metrics::process.writerErrors.add();
      logFatal(std::string(errPrefix) + e.what());
    }
    (isFirst ? metrics::process.axisFramesStored : metrics::process.dataFramesStored).add();
    co_return true;
  }

  void logShortAxis(size_t size, size_t position) {
    logLine("Axis frame from " + peer_ + " too short: no value at position " + std::to_string(position) +
            " (" + std::to_string(size) + " values)");
  }

  // One data message of the received message's type.
  asio::awaitable<beast::error_code> write(std::string reply) {
    ws_.text(text_);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(reply), awaitable_tuple);
    co_return ec;
  }

  // The read runs on the connection's strand, as this loop does.
  void startRead(PendingRead& read) {
    read.buffer.clear();
    read.ec = {};
    read.inFlight = true;
    asio::co_spawn(ws_.get_executor(), readMessage(read), asio::detached);
  }

  asio::awaitable<void> readMessage(PendingRead& read) {
    beast::error_code ec;
    try {
      do {
        if (read.buffer.size() >= kFreeMessageBytes && !read.slot.held()) {
          if (closing_ || !co_await read.slot.acquire(stop_.slot())) {
            ec = asio::error::operation_aborted;
            break;
          }
        }
        auto [rec, n] = co_await ws_.async_read_some(read.buffer, kReadPiece, awaitable_tuple);
        ec = rec;
      } while (!ec && !ws_.is_message_done());
    } catch (const std::bad_alloc&) {
      ec = asio::error::no_memory;
    }
    read.ec = ec;
    read.text = ws_.got_text();
    read.arrival = Clock::now();
    read.inFlight = false;
    wake_.wake();
  }

  asio::awaitable<void> awaitRead(PendingRead& read) {
    while (read.inFlight) co_await wake_.wait();
  }

  WebSocket ws_;
  std::string peer_;
  WakeEvent wake_;
  asio::cancellation_signal stop_;
  bool closing_ = false;
  PendingRead reads_[2];
  Clock::time_point arrival_;
  Clock::time_point nextSlot_;  // when the ten-a-second pace allows the next acknowledgement
  int64_t indexk_ = 0;
  bool text_ = true;
};

}  // namespace

asio::awaitable<void> socketHandler(http::Context& ctx) {
  if (auto refusal = checkUpgrade(ctx.req)) {
    ctx.res.error(refusal->status, bhttp::obsolete_reason(static_cast<bhttp::status>(refusal->status)));
    ctx.res.headers.set("Sec-Websocket-Version", "13");
    logLine("Error during connection upgradation: 1" + refusal->reason);
    co_return;
  }

  WebSocket ws(InstrumentStream(ctx.takeStream()));
  beast::get_lowest_layer(ws).expires_never();
  if (auto err = platform::keepAlive(beast::get_lowest_layer(ws).socket().native_handle(), kKeepAliveIdle,
                                     kKeepAliveInterval, kKeepAliveProbes))
    logLine("ingestion connection " + ctx.req.remoteAddress + ": " + *err);
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(bhttp::field::server, "varnodel"); }));
  ws.read_message_max(kMaxMessageBytes);
  ws.auto_fragment(false);

  // The request passed every check above; hand Beast a clean copy of what it
  // needs, so its own stricter checks (HTTP/1.1, Host, first header line
  // only) refuse nothing that was accepted.
  const auto& in = ctx.req.msg;
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, in.target(), 11};
  req.set(bhttp::field::host, in[bhttp::field::host].empty() ? "localhost" : in[bhttp::field::host]);
  req.set(bhttp::field::connection, "upgrade");
  req.set(bhttp::field::upgrade, "websocket");
  req.set(bhttp::field::sec_websocket_version, "13");
  req.set(bhttp::field::sec_websocket_key, in[bhttp::field::sec_websocket_key]);

  auto [ec] = co_await ws.async_accept(req, awaitable_tuple);
  if (ec) {
    logLine("Error during connection upgradation: 1" + ec.message());
    co_return;
  }

  ctx.res.status = 101;  // for the answer counts: the connection was switched
  struct Counted {
    Counted() { metrics::process.instrumentConnections.add(1); }
    ~Counted() { metrics::process.instrumentConnections.add(-1); }
  } counted;
  IngestionConnection conn(std::move(ws), ctx.req.remoteAddress);
  try {
    co_await conn.run();
  } catch (const std::exception& e) {
    logLine(std::string("ingestion connection ") + ctx.req.remoteAddress + ": " + e.what());
  }
  co_await conn.close();
}

}  // namespace varnodel::ingestion
