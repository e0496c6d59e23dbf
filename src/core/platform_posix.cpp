/*
 * POSIX implementations of the platform functions. A pipe serves as the wake channel: one thread
 * calls ringWake while another blocks in waitReadable on a socket and the pipe's read end, then
 * calls drainWake once bit 2 comes back. ReadFile opens a path without blocking, records its type,
 * size and time from fstat, and serves positioned reads through pread. The other functions each
 * wrap one or a few system calls and turn errno into a message or an error_code.
 */
#include "core/platform.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace varnodel::platform {
namespace {

std::string lastError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

void prepareConsole() {}

void writeAll(Stream stream, std::string_view s) {
  const int fd = stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
  while (!s.empty()) {
    // write may take only part of the text; if it takes 10 of 25 bytes, the prefix is dropped and
    // the remaining 15 are written next.
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;  // nothing sensible to do when the console is gone
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  // The re-entrant form keeps concurrent callers from sharing one static result buffer.
  localtime_r(&t, &out);
  return out;
}

std::tm utcTime(std::time_t t) {
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

// timegm may normalise the fields of tm in place, which is why it is taken by non-const reference.
std::int64_t utcSeconds(std::tm& tm) { return static_cast<std::int64_t>(timegm(&tm)); }

const char* parseTime(const char* text, const char* format, std::tm* tm) { return strptime(text, format, tm); }

std::optional<std::string> raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return lastError("getrlimit");
  // Example: a soft limit of 1024 under a hard limit of 524288 becomes 524288; when the two are
  // equal nothing is changed.
  if (lim.rlim_cur == lim.rlim_max) return std::nullopt;
  rlimit want = lim;
  want.rlim_cur = lim.rlim_max;
  // An unlimited hard limit is not a number the kernel takes for the soft
  // one; its own ceiling (fs.nr_open) is 2^20 unless raised.
  if (want.rlim_cur == RLIM_INFINITY) want.rlim_cur = rlim_t{1} << 20;
  if (::setrlimit(RLIMIT_NOFILE, &want) != 0) return lastError("setrlimit RLIMIT_NOFILE");
  return std::nullopt;
}

void returnLargeBlocks(std::size_t threshold) {
  // A fixed threshold also stops glibc from raising it after each large
  // free, which would keep the next blocks of that size in the heap.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(threshold));
}

std::optional<std::string> keepAlive(Native nativeSocket, std::chrono::seconds idle, std::chrono::seconds interval,
                                     int probes) {
  const int socket = static_cast<int>(nativeSocket);
  const int on = 1;
  const int idleS = static_cast<int>(idle.count());
  const int intervalS = static_cast<int>(interval.count());
  // With idle 60 s, interval 10 s and 3 probes this is (60 + 30) * 1000 = 90000 ms, the same
  // deadline keep-alive gives.
  const unsigned userTimeoutMs = static_cast<unsigned>((idle + interval * probes).count() * 1000);
  // The || chain stops at the first failing call, whose errno goes into the message; options set
  // before it stay set.
  if (::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idleS, sizeof idleS) != 0 ||
      ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &intervalS, sizeof intervalS) != 0 ||
      ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0 ||
      ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs) != 0)
    return lastError("setsockopt keep-alive");
  return std::nullopt;
}

std::error_code prepareListener(Native socket) {
  const int on = 1;
  // Takes effect only when set before bind.
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return {errno, std::system_category()};
  return {};
}

bool temporaryAcceptError(int code) {
  switch (code) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
    case ECONNABORTED: case ECONNRESET: case EPROTO: case EPERM:
    case EAGAIN: case EINTR: case ETIMEDOUT:
    case ENETDOWN: case ENETUNREACH: case EHOSTDOWN: case EHOSTUNREACH:
    case ENONET: case ENOPROTOOPT: case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

WakeChannel openWakeChannel() {
  int fds[2];
  // A failed pipe leaves both ends at -1, which valid() reports as unusable.
  if (::pipe(fds) != 0) return {};
  // Non-blocking, so a ring never stalls when the pipe is full and drainWake stops when it is
  // empty; close-on-exec keeps child processes from inheriting the ends.
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return {fds[0], fds[1]};
}

void closeWakeChannel(WakeChannel& channel) {
  // Only open ends are closed; resetting the channel afterwards means a second call closes
  // nothing.
  for (Native fd : {channel.read, channel.write}) {
    if (fd >= 0) ::close(static_cast<int>(fd));
  }
  channel = {};
}

void ringWake(Native write) {
  char b = 1;
  // When the pipe is full the write fails, but the bytes already there still wake the reader.
  [[maybe_unused]] auto n = ::write(static_cast<int>(write), &b, 1);
}

void drainWake(Native read) {
  char buf[64];
  // Reads until the empty non-blocking pipe fails, so earlier rings leave no stale bytes to end
  // the next wait early.
  while (::read(static_cast<int>(read), buf, sizeof buf) > 0) {
  }
}

int waitReadable(Native socket, Native wake, int timeoutMs) {
  pollfd fds[2] = {{static_cast<int>(socket), POLLIN, 0}, {static_cast<int>(wake), POLLIN, 0}};
  // With no wake channel only the first entry is passed, so the -1 in the second is never polled.
  int r = ::poll(fds, wake >= 0 ? 2 : 1, timeoutMs);
  // An interrupted wait reports 0, the same as a time-out, so the caller simply waits again.
  if (r < 0) return errno == EINTR ? 0 : -1;
  int out = 0;
  // Any revents bit, hang-up and error included, counts as readable, so the caller's next read
  // surfaces the condition.
  if (r > 0 && fds[0].revents) out |= 1;
  if (r > 0 && wake >= 0 && fds[1].revents) out |= 2;
  return out;
}

ReadFile::~ReadFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::unique_ptr<ReadFile> ReadFile::open(const std::string& path) {
  auto f = std::make_unique<ReadFile>();
  // c_str would end the name at the NUL and open a different path.
  if (path.find('\0') != std::string::npos) {
    f->error = ENOENT;  // no file name holds a NUL byte
    return f;
  }
  // Non-blocking so that a FIFO cannot stall the connection's thread; it is
  // refused below like every file that is neither regular nor a directory.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    f->error = errno;
    return f;
  }
  // Stored before fstat so that the destructor closes the descriptor on every later return.
  f->handle_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    f->error = errno;
    return f;
  }
  f->regular = S_ISREG(st.st_mode);
  f->directory = S_ISDIR(st.st_mode);
  f->size = static_cast<std::uint64_t>(st.st_size);
  // Whole seconds only; the nanosecond part of the time is dropped.
  f->mtime = st.st_mtim.tv_sec;
  // The descriptor stays open, so callers must check error before reading.
  if (!f->regular && !f->directory) f->error = EACCES;
  return f;
}

long ReadFile::readAt(void* buf, std::size_t n, std::uint64_t offset) const {
  // pread leaves the descriptor's file offset alone, so reads at different offsets do not disturb
  // one another; it returns 0 at end of file.
  return static_cast<long>(::pread(static_cast<int>(handle_), buf, n, static_cast<off_t>(offset)));
}

// Leaving -1 behind makes the destructor skip close for the handle given away.
Native ReadFile::release() { return std::exchange(handle_, Native{-1}); }

}  // namespace varnodel::platform
