/*
 * Formats log and console lines and writes each with one writeAll call while holding outputLock,
 * so lines from concurrent callers stay whole.
 */
#include "core/logger.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "core/platform.h"

namespace varnodel {
namespace {

std::mutex outputLock;

}  // namespace

void logLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local = platform::localTime(now);
  char prefix[32];
  // The prefix is 20 characters plus the terminating NUL, well inside 32 bytes.
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(outputLock);
  platform::writeAll(platform::Stream::Err, line);
}

void logFatal(std::string_view text) {
  logLine(text);
  // _Exit skips destructors and atexit handlers; the entry is already out because writeAll does
  // not buffer.
  std::_Exit(1);
}

void consoleLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::lock_guard lock(outputLock);
  platform::writeAll(platform::Stream::Out, line);
}

int64_t timeNow_13_int64() {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return ns / 1'000'000;
}

}  // namespace varnodel
