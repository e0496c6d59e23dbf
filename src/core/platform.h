#pragma once
// What differs between operating systems, each behind one small function.
// platform_posix.cpp and platform_windows.cpp implement them; the build
// takes the one for its target.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace varnodel::platform {

// A socket, a file or a wake-up channel as the system names it (a
// descriptor on POSIX, a SOCKET or HANDLE on Windows).
using Native = std::intptr_t;

// Sets the console up for the process's output: UTF-8 text (the messages
// hold Chinese characters) written as bytes, with no line-end translation.
void prepareConsole();

// Writes all of `text` to standard output or standard error, unbuffered.
enum class Stream { Out, Err };
void writeAll(Stream stream, std::string_view text);

// Broken-down local and UTC time of `t`; seconds since the epoch of a UTC
// broken-down time; strptime(3) over one of the HTTP date formats (null
// when `text` does not match up to its end of the parsed part).
std::tm localTime(std::time_t t);
std::tm utcTime(std::time_t t);
std::int64_t utcSeconds(std::tm& tm);
const char* parseTime(const char* text, const char* format, std::tm* tm);

// Raises the soft limit of open descriptors to the hard limit, so that many
// idle peers cannot use up the default. The error text when that fails.
std::optional<std::string> raiseDescriptorLimit();

// Has the allocator give large blocks back to the system when they are
// freed, instead of keeping them for later: a rare large message must not
// leave the process at its size. Blocks of `threshold` bytes and more.
void returnLargeBlocks(std::size_t threshold);

// TCP keep-alive on `socket`: after `idle` without traffic the system probes
// the peer every `interval`, and a peer that answers `probes` probes in a
// row with nothing is taken for gone: the next read fails. Unacknowledged
// data in flight counts the same way. The error text when that fails.
std::optional<std::string> keepAlive(Native socket, std::chrono::seconds idle, std::chrono::seconds interval,
                                     int probes);

// Sets the listening socket's address option before bind: on POSIX the
// port can be taken again at once after a restart; on Windows no other
// process may bind the same port meanwhile.
std::error_code prepareListener(Native socket);

// Whether a failed accept (the system's error code) leaves the listener
// usable, so that accepting goes on after a pause.
bool temporaryAcceptError(int code);

// A wake-up channel: one thread rings it while another waits on a socket
// beside it. Invalid (both -1) when it could not be made.
struct WakeChannel {
  Native read = -1;
  Native write = -1;
  bool valid() const { return read != -1; }
};
WakeChannel openWakeChannel();
void closeWakeChannel(WakeChannel& channel);
void ringWake(Native write);
void drainWake(Native read);

// Waits until `socket` is readable or `wake` (-1: none) rings, at most
// `timeoutMs` (-1: no limit). Bit 1 when the socket is readable, bit 2 when
// the channel rang, 0 on time-out or interruption, -1 on failure.
int waitReadable(Native socket, Native wake, int timeoutMs);

// A file opened for reading with what the file server needs to know of it.
// `error` is an errno value (ENOENT, EACCES, ...), 0 when open.
class ReadFile {
 public:
  ReadFile() = default;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile();
  static std::unique_ptr<ReadFile> open(const std::string& path);

  int error = 0;
  bool regular = false;
  bool directory = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch

  // Reads up to `n` bytes at `offset`; -1 on failure.
  long readAt(void* buf, std::size_t n, std::uint64_t offset) const;
  // Hands the handle on (to beast::file); this object no longer closes it.
  Native release();

 private:
  Native handle_ = -1;
};

}  // namespace varnodel::platform
