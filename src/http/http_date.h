#pragma once
// HTTP date texts ("Sun, 06 Nov 1994 08:49:37 GMT").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnodel::http {

// IMF-fixdate of a Unix time in seconds.
std::string formatHttpDate(std::int64_t unixSeconds);

// Unix seconds of an IMF-fixdate, an RFC 850 date or an asctime date;
// nullopt when the text is none of them.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace varnodel::http
