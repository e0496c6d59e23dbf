#include "core/platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

namespace varnodel::platform {
namespace {

// Socket options of Windows 10 (version 1709 and later) that MinGW's
// headers do not name; older systems refuse them and keep their defaults.
constexpr int kTcpMaxRetransmitSeconds = 5;  // TCP_MAXRT
constexpr int kTcpKeepCount = 16;            // TCP_KEEPCNT

std::string wsaError(const char* what) { return std::string(what) + ": WSA error " + std::to_string(::WSAGetLastError()); }

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A name Windows would not take as a plain file below the served folder: a
// backslash is a second separator ("..\" would climb out), a colon past a
// leading drive names a stream, and CON, NUL, COM1 ... are devices in every
// folder, with or without an extension.
bool unsafeName(const std::string& path) {
  const std::size_t drive = path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' ? 2 : 0;
  if (path.find_first_of("\\:*?\"<>|", drive) != std::string::npos) return true;
  std::size_t start = drive;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    std::string_view stem = part.substr(0, part.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    for (std::string_view dev : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
      if (iequal(stem, dev)) return true;
    if (stem.size() == 4 && (iequal(stem.substr(0, 3), "COM") || iequal(stem.substr(0, 3), "LPT")) &&
        std::isdigit(static_cast<unsigned char>(stem[3])))
      return true;
    start = end + 1;
  }
  return false;
}

// strptime's conversions for the HTTP date formats.
const char* const kDays[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
const char* const kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                               "july",    "august",   "september", "october", "november", "december"};

// A day or month name, full or its first three letters, any letter case.
const char* matchName(const char* s, const char* const* names, int count, int* out) {
  for (int i = 0; i < count; ++i) {
    std::size_t full = std::strlen(names[i]);
    for (std::size_t len : {full, std::size_t{3}}) {
      std::size_t k = 0;
      while (k < len && s[k] && std::tolower(static_cast<unsigned char>(s[k])) == names[i][k]) ++k;
      if (k == len) {
        *out = i;
        return s + len;
      }
    }
  }
  return nullptr;
}

const char* matchNumber(const char* s, int maxDigits, int lo, int hi, int* out) {
  while (*s == ' ' || *s == '\t') ++s;
  int v = 0, digits = 0;
  while (digits < maxDigits && std::isdigit(static_cast<unsigned char>(*s))) {
    v = v * 10 + (*s++ - '0');
    ++digits;
  }
  if (digits == 0 || v < lo || v > hi) return nullptr;
  *out = v;
  return s;
}

}  // namespace

void prepareConsole() {
  // The console shows UTF-8 as it comes; without this the local code page
  // would garble every non-ASCII character.
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
}

void writeAll(Stream stream, std::string_view s) {
  HANDLE h = ::GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;  // no console, nowhere to write
  while (!s.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr) || n == 0) return;
    s.remove_prefix(n);
  }
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  ::localtime_s(&out, &t);
  return out;
}

std::tm utcTime(std::time_t t) {
  std::tm out{};
  ::gmtime_s(&out, &t);
  return out;
}

std::int64_t utcSeconds(std::tm& tm) { return static_cast<std::int64_t>(::_mkgmtime(&tm)); }

const char* parseTime(const char* s, const char* format, std::tm* tm) {
  for (const char* f = format; *f; ++f) {
    if (*f == ' ') {
      while (*s == ' ' || *s == '\t') ++s;
      continue;
    }
    if (*f != '%') {
      if (*s++ != *f) return nullptr;
      continue;
    }
    int v = 0;
    switch (*++f) {
      case 'a': case 'A':
        while (*s == ' ') ++s;
        s = matchName(s, kDays, 7, &tm->tm_wday);
        break;
      case 'b':
        while (*s == ' ') ++s;
        s = matchName(s, kMonths, 12, &tm->tm_mon);
        break;
      case 'd': case 'e':
        s = matchNumber(s, 2, 1, 31, &tm->tm_mday);
        break;
      case 'H':
        s = matchNumber(s, 2, 0, 23, &tm->tm_hour);
        break;
      case 'M':
        s = matchNumber(s, 2, 0, 59, &tm->tm_min);
        break;
      case 'S':
        s = matchNumber(s, 2, 0, 61, &tm->tm_sec);
        break;
      case 'Y':
        if ((s = matchNumber(s, 4, 0, 9999, &v))) tm->tm_year = v - 1900;
        break;
      case 'y':
        // As POSIX: 69-99 are 1969-1999, 00-68 are 2000-2068.
        if ((s = matchNumber(s, 2, 0, 99, &v))) tm->tm_year = v < 69 ? v + 100 : v;
        break;
      default:
        return nullptr;
    }
    if (s == nullptr) return nullptr;
  }
  return s;
}

std::optional<std::string> raiseDescriptorLimit() {
  // Sockets and files are handles here, limited only by memory.
  return std::nullopt;
}

void returnLargeBlocks(std::size_t) {
  // The Windows heap already gives blocks of about half a megabyte and more
  // straight back to the system when they are freed.
}

std::optional<std::string> keepAlive(Native nativeSocket, std::chrono::seconds idle, std::chrono::seconds interval,
                                     int probes) {
  const SOCKET socket = static_cast<SOCKET>(nativeSocket);
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(idle.count() * 1000);
  values.keepaliveinterval = static_cast<ULONG>(interval.count() * 1000);
  DWORD returned = 0;
  if (::WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) != 0)
    return wsaError("WSAIoctl SIO_KEEPALIVE_VALS");
  // The probe count and the limit on unacknowledged data: where the system
  // refuses them it probes ten times, and retransmits for its own time.
  const DWORD count = static_cast<DWORD>(probes);
  ::setsockopt(socket, IPPROTO_TCP, kTcpKeepCount, reinterpret_cast<const char*>(&count), sizeof count);
  const DWORD maxRt = static_cast<DWORD>((idle + interval * probes).count());
  ::setsockopt(socket, IPPROTO_TCP, kTcpMaxRetransmitSeconds, reinterpret_cast<const char*>(&maxRt), sizeof maxRt);
  return std::nullopt;
}

std::error_code prepareListener(Native socket) {
  // SO_REUSEADDR would let a second process take the same port; this is
  // the option that keeps it ours.
  const BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0)
    return {::WSAGetLastError(), std::system_category()};
  return {};
}

bool temporaryAcceptError(int code) {
  switch (code) {
    case WSAEMFILE: case WSAENOBUFS: case WSAECONNABORTED: case WSAECONNRESET:
    case WSAEWOULDBLOCK: case WSAEINTR: case WSAETIMEDOUT: case WSAENETDOWN:
    case WSAENETUNREACH: case WSAEHOSTDOWN: case WSAEHOSTUNREACH: case WSAENOPROTOOPT:
    case WSAEOPNOTSUPP: case ERROR_NETNAME_DELETED: case ERROR_CONNECTION_ABORTED:
    case ERROR_NOT_ENOUGH_MEMORY: case ERROR_OUTOFMEMORY:
      return true;
    default:
      return false;
  }
}

// A pipe cannot be waited on beside a socket here; a UDP socket on the
// loopback that sends to itself can.
WakeChannel openWakeChannel() {
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  u_long nonBlocking = 1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    ::closesocket(s);
    return {};
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return {static_cast<Native>(s), static_cast<Native>(s)};
}

void closeWakeChannel(WakeChannel& channel) {
  if (channel.valid()) ::closesocket(static_cast<SOCKET>(channel.read));
  channel = {};
}

void ringWake(Native write) {
  char b = 1;
  ::send(static_cast<SOCKET>(write), &b, 1, 0);
}

void drainWake(Native read) {
  char buf[64];
  while (::recv(static_cast<SOCKET>(read), buf, sizeof buf, 0) > 0) {
  }
}

int waitReadable(Native socket, Native wake, int timeoutMs) {
  WSAPOLLFD fds[2] = {{static_cast<SOCKET>(socket), POLLRDNORM, 0}, {static_cast<SOCKET>(wake), POLLRDNORM, 0}};
  int r = ::WSAPoll(fds, wake != -1 ? 2 : 1, timeoutMs);
  if (r == SOCKET_ERROR) return ::WSAGetLastError() == WSAEINTR ? 0 : -1;
  int out = 0;
  if (r > 0 && fds[0].revents) out |= 1;
  if (r > 0 && wake != -1 && fds[1].revents) out |= 2;
  return out;
}

ReadFile::~ReadFile() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::unique_ptr<ReadFile> ReadFile::open(const std::string& path) {
  auto f = std::make_unique<ReadFile>();
  std::wstring wide = widen(path);
  if (path.find('\0') != std::string::npos || unsafeName(path) || (wide.empty() && !path.empty())) {
    f->error = ENOENT;
    return f;
  }
  // Directories open only with backup semantics; sharing everything lets
  // an editor replace a file while it is being served.
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    switch (::GetLastError()) {
      case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_INVALID_NAME:
      case ERROR_BAD_PATHNAME: case ERROR_DIRECTORY:
        f->error = ENOENT;
        break;
      case ERROR_FILENAME_EXCED_RANGE:
        f->error = ENAMETOOLONG;
        break;
      case ERROR_ACCESS_DENIED: case ERROR_SHARING_VIOLATION: case ERROR_LOCK_VIOLATION:
        f->error = EACCES;
        break;
      default:
        f->error = EIO;
    }
    return f;
  }
  f->handle_ = reinterpret_cast<Native>(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) || ::GetFileType(h) != FILE_TYPE_DISK) {
    f->error = EACCES;
    return f;
  }
  f->directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  f->regular = !f->directory;
  f->size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  // FILETIME counts 100 ns steps from 1601.
  const std::uint64_t ticks = (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                              info.ftLastWriteTime.dwLowDateTime;
  f->mtime = static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
  return f;
}

long ReadFile::readAt(void* buf, std::size_t n, std::uint64_t offset) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buf, static_cast<DWORD>(n), &got, &at))
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return static_cast<long>(got);
}

Native ReadFile::release() { return std::exchange(handle_, Native{-1}); }

}  // namespace varnodel::platform
