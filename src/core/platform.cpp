#include "core/platform.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace varnodel::platform {
namespace {

std::string lastError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::optional<std::string> raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return lastError("getrlimit");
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

std::optional<std::string> keepAlive(int socket, std::chrono::seconds idle, std::chrono::seconds interval,
                                     int probes) {
  const int on = 1;
  const int idleS = static_cast<int>(idle.count());
  const int intervalS = static_cast<int>(interval.count());
  const unsigned userTimeoutMs = static_cast<unsigned>((idle + interval * probes).count() * 1000);
  if (::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idleS, sizeof idleS) != 0 ||
      ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &intervalS, sizeof intervalS) != 0 ||
      ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0 ||
      ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs) != 0)
    return lastError("setsockopt keep-alive");
  return std::nullopt;
}

}  // namespace varnodel::platform
