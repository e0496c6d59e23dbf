#pragma once
// Command line of varnodel-sim.
#include <cstdint>
#include <string>
#include <variant>

namespace varnodel::sim {

struct SimOptions {
  std::string url = "ws://127.0.0.1:8010/socket";
  int instruments = 1;
  double rate = 10;       // measurement frames per second per instrument
  double duration = 10;   // seconds; 0 runs until SIGINT/SIGTERM
  std::string snPrefix = "SIM";
  std::string pcPrefix = "PC-SIM";
  std::string chx = "1";
  std::string mtype = "1";
  int values = 4096;      // numbers in "Data" of every measurement frame
  int decimals = 0;       // decimal places of data values
  bool binary = false;    // binary WebSocket messages instead of text
  std::string latencyLog; // CSV file, empty for none
  bool quiet = false;
  int connectStaggerMs = 0;
  int echoEvery = 0;      // 0: no echo requests
  bool reconnect = false;
  double reconnectMax = 30;  // seconds: the back-off's longest wait
  int maxOutstanding = 20;  // unacknowledged frames per connection before sending holds
  double drainTimeout = 10; // seconds to wait for the last acknowledgements
};

// The target of --url, split up. Only plain ws:// is supported.
struct WsTarget {
  std::string host;  // without brackets for IPv6
  std::string port;
  std::string path;
};

// Result of parsing: options to run with, or an exit: text for stdout (--help)
// or stderr (a usage error) and the exit status.
struct ParseExit {
  std::string text;
  int status;
};
std::variant<SimOptions, ParseExit> parseOptions(int argc, char** argv);

// Splits "ws://host[:port][/path]"; throws std::invalid_argument with a
// readable reason.
WsTarget parseWsUrl(const std::string& url);

std::string usageText();

}  // namespace varnodel::sim
