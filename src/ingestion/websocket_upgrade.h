#pragma once
// The checks an upgrade request to /socket must pass, in the order in which
// refusals are answered.
#include <optional>
#include <string>
#include <string_view>

#include "http/http_types.h"

namespace varnodel::ingestion {

struct UpgradeRefusal {
  unsigned status;     // answered with its standard text as body
  std::string reason;  // for the log line
};

// nullopt when the request may be upgraded.
std::optional<UpgradeRefusal> checkUpgrade(const http::Request& req);

// Whether any of the comma-separated tokens of any `name` header equals
// `token`, ignoring ASCII case.
bool headerHasToken(const boost::beast::http::fields& headers, boost::beast::http::field name,
                    std::string_view token);

// No Origin header, or the host part of the Origin equals Host ignoring case.
bool originAllowed(std::string_view origin, bool hasOrigin, std::string_view host);

// The host part (host and port, no user info) of an origin URL; "" when it
// has none.
std::string_view originHost(std::string_view origin);

// A handshake key is the Base64 form of 16 bytes.
bool validHandshakeKey(std::string_view key);

}  // namespace varnodel::ingestion
