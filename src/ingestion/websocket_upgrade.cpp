/*
 * Decides whether an HTTP request may become a WebSocket by checking its headers one after another
 * and returning the first refusal with its HTTP status. Token checks split comma-separated header
 * values and compare each part ignoring case. The Origin check takes the host part of the Origin
 * URL and compares it with Host. The key check looks only at length, padding and alphabet.
 */
#include "ingestion/websocket_upgrade.h"

#include <boost/beast/core/string.hpp>

#include "core/text.h"

namespace varnodel::ingestion {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isBase64(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '/'; }

}  // namespace

bool headerHasToken(const bhttp::fields& headers, bhttp::field name, std::string_view token) {
  auto [it, end] = headers.equal_range(name);
  for (; it != end; ++it) {
    std::string_view rest = it->value();
    while (true) {
      const size_t comma = rest.find(',');
      // substr(0, npos) takes the whole remainder when no comma is left, so the last token is
      // tested before the loop breaks; e.g. "keep-alive, Upgrade" matches "upgrade" on the second
      // pass.
      if (text::iequals(text::trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string_view originHost(std::string_view origin) {
  // The fragment is cut first, so a ':' or '@' inside it cannot be read as part of the scheme or
  // user info.
  origin = origin.substr(0, origin.find('#'));
  // A scheme is a letter followed by letters, digits, "+", "-" or ".".
  const size_t colon = origin.find(':');
  if (colon != std::string_view::npos && colon > 0 && isAlpha(origin[0])) {
    bool scheme = true;
    for (size_t i = 1; i < colon; ++i) {
      const char c = origin[i];
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') scheme = false;
    }
    // With no valid scheme the text stays as it is, so a bare "//host" still yields its host.
    if (scheme) origin.remove_prefix(colon + 1);
  }
  origin = origin.substr(0, origin.find('?'));
  if (origin.substr(0, 2) != "//") return {};
  origin.remove_prefix(2);
  origin = origin.substr(0, origin.find('/'));
  const size_t at = origin.rfind('@');
  // rfind keeps only what follows the last '@', so user info that itself contains '@' is dropped
  // whole.
  if (at != std::string_view::npos) origin.remove_prefix(at + 1);
  return origin;
}

bool originAllowed(std::string_view origin, bool hasOrigin, std::string_view host) {
  if (!hasOrigin) return true;
  return text::iequals(originHost(origin), host);
}

// Hand-written: only the length and the alphabet matter, and Beast's decoder
// lives in a detail namespace.
bool validHandshakeKey(std::string_view key) {
  // 16 bytes encode to 22 Base64 characters plus two '=' padding characters, 24 in all.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (size_t i = 0; i < 22; ++i)
    if (!isBase64(key[i])) return false;
  return true;
}

std::optional<UpgradeRefusal> checkUpgrade(const http::Request& req) {
  const auto& m = req.msg;
  if (!headerHasToken(m, bhttp::field::connection, "upgrade"))
    return UpgradeRefusal{400, "websocket: the request is no upgrade: no 'upgrade' token in the 'Connection' header"};
  if (!headerHasToken(m, bhttp::field::upgrade, "websocket"))
    return UpgradeRefusal{400, "websocket: the request is no upgrade: no 'websocket' token in the 'Upgrade' header"};
  // The method is checked after the two upgrade tokens, so a non-GET request that lacks them gets
  // 400, not 405.
  if (m.method() != bhttp::verb::get) return UpgradeRefusal{405, "websocket: upgrade requests must use GET"};
  if (!headerHasToken(m, bhttp::field::sec_websocket_version, "13"))
    return UpgradeRefusal{400, "websocket: unsupported version: 'Sec-Websocket-Version' does not hold 13"};
  const auto origin = m.find(bhttp::field::origin);
  const auto host = m.find(bhttp::field::host);
  // An absent header becomes an empty view, and hasOrigin false lets a request without Origin
  // through without looking at Host.
  if (!originAllowed(origin == m.end() ? std::string_view{} : std::string_view(origin->value()), origin != m.end(),
                     host == m.end() ? std::string_view{} : std::string_view(host->value())))
    return UpgradeRefusal{403, "websocket: the request's Origin is not allowed"};
  const auto key = m.find(bhttp::field::sec_websocket_key);
  if (key == m.end() || !validHandshakeKey(std::string_view(key->value())))
    return UpgradeRefusal{400, "websocket: 'Sec-WebSocket-Key' is not the Base64 form of 16 bytes"};
  return std::nullopt;
}

}  // namespace varnodel::ingestion
