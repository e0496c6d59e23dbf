#pragma once
// Percent-encoding of request targets, query strings and link paths.
#include <optional>
#include <string>
#include <string_view>

namespace varnodel::http {

// Decodes %XX escapes of a path; '+' stays '+'. nullopt for a '%' that is not
// followed by two hex digits.
std::optional<std::string> unescapePath(std::string_view s);

// Decodes a query key or value: %XX escapes and '+' as a blank. nullopt on a
// bad escape.
std::optional<std::string> unescapeQuery(std::string_view s);

// Escapes a path for a URL: unreserved characters and "$&+,/:;=@" stay,
// everything else becomes %XX (upper-case hex).
std::string escapePath(std::string_view path);

// First value of `name` in a raw query string, decoded. Pairs that do not
// decode, and keys holding ';', are skipped; absent and empty give "".
std::string queryValue(std::string_view rawQuery, std::string_view name);

// Escapes text for HTML content and attribute values.
std::string htmlEscape(std::string_view s);

}  // namespace varnodel::http
