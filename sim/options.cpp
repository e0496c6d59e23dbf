/*
 * Turns the command line into SimOptions with getopt_long. Each numeric value is parsed as whole
 * text and checked against an inclusive range, and the URL is split and checked. Any mistake
 * becomes a ParseExit with a message and status 2, and -h/--help becomes a ParseExit with the
 * usage text and status 0. main prints the text of either and exits with its status. Otherwise the
 * filled SimOptions is returned.
 */
#include "options.h"

#include <getopt.h>

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace varnodel::sim {

// main prints this to stdout when parseOptions returns it with status 0; its exit-status table is
// what users see.
std::string usageText() {
  return R"(Usage: varnodel-sim [OPTIONS]

Plays instrument PCs against a running varnodel server over its WebSocket
/socket. Each simulated PC opens one connection, sends an axis frame first and
then data frames on a fixed schedule, answers axis requests ("3001,...") with
a new axis frame and matches acknowledgements ("1001,...") to its frames in
order to measure send-to-acknowledgement latency.

Options:
  --url URL              server socket (default ws://127.0.0.1:8010/socket)
  -n, --instruments N    simulated instrument PCs, one connection each (default 1)
  --rate R               measurement frames per second per instrument (default 10)
  --duration S           seconds to send; 0 runs until SIGINT/SIGTERM (default 10)
  --sn-prefix P          device serial number is P and the instrument number,
                         e.g. SIM001 (default SIM)
  --pc-prefix P          "PcMAC" is P and the instrument number (default PC-SIM)
  --chx C                "CHX" of every frame (default 1); "0" sends data frames
                         as one series instead of interleaved pairs
  --mtype M              "MType" of every frame (default 1)
  --values N             numbers in "Data" of each frame (default 4096; the
                         server refuses axis frames of fewer than 4095)
  --decimals D           decimal places of the data values (default 0: whole
                         detector counts, the cheapest to format; 2 or more
                         loads the server's number parsing harder)
  --binary               send binary WebSocket messages instead of text
  --echo-every K         after every K measurement frames also send an echo
                         request ("commands1" "2001")
  --max-outstanding N    unacknowledged frames per connection at which sending
                         holds until acknowledgements catch up (default 20)
  --drain-timeout S      at the end, seconds to wait for outstanding
                         acknowledgements (default 10)
  --reconnect            reopen a connection that failed or was closed by the
                         server, starting with an axis frame: after 1 s, then
                         after twice as long for each attempt that fails, up
                         to --reconnect-max, each wait cut by a random part of
                         up to half (so instruments do not return in step);
                         back to 1 s once a connection is open
  --reconnect-max S      longest wait between reconnect attempts (default 30)
  --connect-stagger MS   wait MS milliseconds between opening successive
                         connections (default 0)
  --latency-log FILE     write one CSV line per acknowledged frame:
                         sn,unixtime1,kind,latency_ms (kind is axis or data)
  --quiet                no progress line
  -h, --help             this text

A progress line goes to stderr once per second; the summary goes to stdout.

Exit status:
  0  every frame sent was acknowledged (or the run was interrupted by
     SIGINT/SIGTERM without connection failures)
  1  connection failures: a connection could not be opened, the server
     closed one, or it sent a reply that does not fit the protocol
  2  bad command line
  3  frames were left unacknowledged at the end of the run
)";
}

namespace {

// The values start at 1000 so that they never collide with the characters getopt_long returns
// through the same int: 'n', 'h', ':' and '?'.
enum LongOnly {
  kUrl = 1000, kRate, kDuration, kSnPrefix, kPcPrefix, kChx, kMtype, kValues, kBinary,
  kLatencyLog, kQuiet, kDecimals, kStagger, kEchoEvery, kReconnect, kReconnectMax, kMaxOutstanding, kDrainTimeout,
};

// "instruments" and "help" return their short letters, so one case handles both spellings. The
// all-null row ends the table, as getopt_long requires.
const option kLongOptions[] = {
    {"url", required_argument, nullptr, kUrl},
    {"instruments", required_argument, nullptr, 'n'},
    {"rate", required_argument, nullptr, kRate},
    {"duration", required_argument, nullptr, kDuration},
    {"sn-prefix", required_argument, nullptr, kSnPrefix},
    {"pc-prefix", required_argument, nullptr, kPcPrefix},
    {"chx", required_argument, nullptr, kChx},
    {"mtype", required_argument, nullptr, kMtype},
    {"values", required_argument, nullptr, kValues},
    {"decimals", required_argument, nullptr, kDecimals},
    {"binary", no_argument, nullptr, kBinary},
    {"latency-log", required_argument, nullptr, kLatencyLog},
    {"quiet", no_argument, nullptr, kQuiet},
    {"connect-stagger", required_argument, nullptr, kStagger},
    {"echo-every", required_argument, nullptr, kEchoEvery},
    {"reconnect", no_argument, nullptr, kReconnect},
    {"max-outstanding", required_argument, nullptr, kMaxOutstanding},
    {"drain-timeout", required_argument, nullptr, kDrainTimeout},
    {"reconnect-max", required_argument, nullptr, kReconnectMax},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Whole-text number parsing: "10x" or "" is an error, not 10 or 0.
template <class N>
N number(const char* text, const char* name, N min, N max) {
  // from_chars stops at the first character it cannot use. For "10x", end points at 'x' and the
  // text is refused. Empty text fails both the ec test and the s.empty() test.
  std::string_view s(text);
  N v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty())
    throw std::invalid_argument(std::string("--") + name + ": not a number: '" + text + "'");
  // For floating types, from_chars accepts "inf" and "nan". A NaN would pass the range test below,
  // because every comparison with it is false, so it is refused here.
  if constexpr (std::is_floating_point_v<N>) {
    if (!std::isfinite(v))
      throw std::invalid_argument(std::string("--") + name + ": not a finite number");
  }
  // Both bounds are inclusive: --rate 0.001 is accepted, but 0.0009 is refused.
  if (v < min || v > max)
    throw std::invalid_argument(std::string("--") + name + ": out of range: " + text);
  return v;
}

}  // namespace

WsTarget parseWsUrl(const std::string& url) {
  // A hand-written split: only ws://host[:port][/path] is accepted, which is
  // less than a general URL parser checks and clearer in the error message.
  const std::string_view scheme = "ws://";
  if (url.compare(0, scheme.size(), scheme) != 0)
    throw std::invalid_argument("--url must start with ws:// (got '" + url + "')");
  std::string rest = url.substr(scheme.size());
  WsTarget t;
  auto slash = rest.find('/');
  // The path keeps its leading slash. With no slash at all, the whole rest is host and port.
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string hostport = rest.substr(0, slash);
  std::string portText;
  // Brackets mark an IPv6 literal and are stripped here. Instrument::connect adds them back in the
  // Host header whenever the host contains a colon.
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string::npos) throw std::invalid_argument("--url: unclosed '[' in host");
    t.host = hostport.substr(1, close - 1);
    std::string after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw std::invalid_argument("--url: junk after ']'");
      portText = after.substr(1);
    }
  } else {
    // Without brackets, the last colon separates the port. When there is none, substr(0, npos)
    // keeps the whole text as the host.
    auto colon = hostport.rfind(':');
    t.host = hostport.substr(0, colon);
    if (colon != std::string::npos) portText = hostport.substr(colon + 1);
  }
  if (t.host.empty()) throw std::invalid_argument("--url: no host in '" + url + "'");
  // Port "80" is also the one Instrument::connect leaves out of the Host header.
  if (portText.empty()) portText = "80";
  // Only the range check matters here. The port stays text, because the resolver takes it as a
  // service string.
  number<int>(portText.c_str(), "url port", 1, 65535);
  t.port = portText;
  return t;
}

std::variant<SimOptions, ParseExit> parseOptions(int argc, char** argv) {
  SimOptions o;
  // Setting opterr to 0 silences getopt's own messages. Resetting the global optind restarts the
  // scan at argv[1] on every call.
  opterr = 0;  // we print our own messages
  optind = 1;
  try {
    for (;;) {
      // The leading ':' makes getopt_long return ':' rather than '?' for a missing value, which
      // separates the two error cases below.
      int c = getopt_long(argc, argv, ":n:h", kLongOptions, nullptr);
      if (c == -1) break;
      switch (c) {
        // Help returns at once, but options before it have already been checked. "--rate x --help"
        // therefore reports the bad rate, while "--help --rate x" prints the usage.
        case 'h': return ParseExit{usageText(), 0};
        case kUrl: o.url = optarg; break;
        case 'n': o.instruments = number<int>(optarg, "instruments", 1, 100000); break;
        case kRate: o.rate = number<double>(optarg, "rate", 0.001, 10000); break;
        case kDuration: o.duration = number<double>(optarg, "duration", 0, 1e7); break;
        case kSnPrefix: o.snPrefix = optarg; break;
        case kPcPrefix: o.pcPrefix = optarg; break;
        case kChx: o.chx = optarg; break;
        case kMtype: o.mtype = optarg; break;
        case kValues: o.values = number<int>(optarg, "values", 0, 10'000'000); break;
        case kDecimals: o.decimals = number<int>(optarg, "decimals", 0, 6); break;
        case kBinary: o.binary = true; break;
        case kLatencyLog: o.latencyLog = optarg; break;
        case kQuiet: o.quiet = true; break;
        case kStagger: o.connectStaggerMs = number<int>(optarg, "connect-stagger", 0, 3'600'000); break;
        case kEchoEvery: o.echoEvery = number<int>(optarg, "echo-every", 1, 1'000'000'000); break;
        case kReconnect: o.reconnect = true; break;
        case kReconnectMax: o.reconnectMax = number<double>(optarg, "reconnect-max", 1, 86400); break;
        case kMaxOutstanding: o.maxOutstanding = number<int>(optarg, "max-outstanding", 1, 1'000'000); break;
        case kDrainTimeout: o.drainTimeout = number<double>(optarg, "drain-timeout", 0, 1e6); break;
        case ':':
          // getopt has already moved past the option that lacked its value, so argv[optind - 1] is
          // that option as typed.
          throw std::invalid_argument(std::string("option needs a value: ") + argv[optind - 1]);
        default:
          // For an unknown short option, optopt holds its character. Otherwise the argument itself
          // is quoted.
          if (optopt > 0 && optopt < 256)
            throw std::invalid_argument(std::string("unknown option: -") + static_cast<char>(optopt));
          throw std::invalid_argument(std::string("unknown option: ") + argv[optind - 1]);
      }
    }
    // Any word left after the options is an error, since the program takes no positional
    // arguments.
    if (optind < argc) throw std::invalid_argument(std::string("unexpected argument: ") + argv[optind]);
    // The URL is parsed here only to validate it, so that a bad --url gives the same status-2 exit
    // as any other mistake.
    parseWsUrl(o.url);
  } catch (const std::invalid_argument& e) {
    // Status 2 is the "bad command line" status in the usage text.
    return ParseExit{std::string("varnodel-sim: ") + e.what() + "\nTry 'varnodel-sim --help'.\n", 2};
  }
  return o;
}

}  // namespace varnodel::sim
