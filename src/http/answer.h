#pragma once
// The one shape of a handler that can fail: its body throws, and answer()
// turns what it threw into the plain-text answer.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "http/http_types.h"

namespace varnodel::http {

// "Answer this status with this text". Deliberately not a std::exception:
// the catch-alls for engine errors on its way up let it through unchanged.
struct HttpError {
  unsigned status;
  std::string text;
};

inline constexpr std::string_view kNoDatabase = "数据库未初始化";

// HttpError 500 kNoDatabase while the database handle is unset.
template <class Handle>
void requireDatabase(const Handle& handle) {
  if (!handle) throw HttpError{500, std::string(kNoDatabase)};
}

// Runs `f` (an encoding step); an E it throws becomes HttpError 500
// "JSON encoding error: <text>".
template <class E = std::exception, class F>
auto encodeOr500(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const E& e) {
    throw HttpError{500, std::string("JSON encoding error: ") + e.what()};
  }
}

// Awaits a handler's body and answers what it throws: an HttpError with its
// status and text, any other exception with 500 and `prefix` followed by its
// text. `prefix` must outlive the call (a literal).
inline boost::asio::awaitable<void> answer(Context& ctx, boost::asio::awaitable<void> body,
                                           std::string_view prefix = {}) {
  std::optional<HttpError> failure;
  try {
    co_await std::move(body);
  } catch (const HttpError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = HttpError{500, std::string(prefix) + e.what()};
  }
  if (failure) ctx.res.error(failure->status, failure->text);
}

}  // namespace varnodel::http
