#pragma once
// The process-wide route table: path patterns to handlers.
#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "http/http_types.h"
#include "metrics/metrics.h"

namespace varnodel::http {

// What the router does with a request path.
struct RouteDecision {
  enum class Kind { Handle, Redirect, NotFound };
  Kind kind = Kind::NotFound;
  const Handler* handler = nullptr;  // Kind::Handle
  std::string_view pattern;          // Kind::Handle: the route's pattern
  std::string location;              // Kind::Redirect
};

// Filled before serving starts and only read afterwards, so lookups need no
// lock.
class Router {
 public:
  // A pattern ending in "/" matches every path below it (subtree), any other
  // pattern only itself. Throws std::invalid_argument for a pattern that does
  // not begin with "/" or is registered twice.
  void handle(std::string pattern, Handler h);

  // Decision for a decoded request path; the raw query is kept in redirects.
  // Paths that are not clean, and subtree roots named without their slash,
  // are redirected; otherwise the longest matching pattern wins.
  RouteDecision resolve(std::string_view path, std::string_view rawQuery) const;

  // Runs the decision on a request: the handler, a 301, or 404. Counts the
  // answer by route and status class; a handler that throws counts as 5xx.
  asio::awaitable<void> dispatch(Context& ctx) const;

  // Answers counted so far: fn(pattern, status class 1 to 5, count) for every
  // route and class, pattern "" for redirects and 404s outside any route.
  void forEachAnswerCount(const std::function<void(std::string_view, int, uint64_t)>& fn) const;

 private:
  using ClassCounts = std::array<metrics::Counter, 5>;
  struct Route {
    Handler handler;
    mutable ClassCounts answered;
  };
  std::map<std::string, Route, std::less<>> routes_;
  mutable ClassCounts unrouted_;
};

// The 404 answer of the whole front door.
void notFound(Response& res);

}  // namespace varnodel::http
