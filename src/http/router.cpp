/*
 * Maps request paths to handlers and counts the answers. resolve cleans the path and redirects
 * when cleaning changes it, or when only the slash-ended subtree exists. Otherwise it tries an
 * exact match, then each ancestor directory for a subtree pattern. dispatch carries out the
 * decision and adds one to the matched route's counter, or the unrouted one, by status class.
 */
#include "http/router.h"

#include <algorithm>
#include <stdexcept>

#include "http/path_clean.h"
#include "http/url_codec.h"

namespace varnodel::http {
namespace {

std::string withQuery(std::string_view path, std::string_view rawQuery) {
  std::string location = escapePath(path);
  if (!rawQuery.empty()) {
    location.push_back('?');
    location.append(rawQuery);
  }
  return location;
}

}  // namespace

void notFound(Response& res) { res.error(404, "404 page not found"); }

void Router::handle(std::string pattern, Handler h) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::invalid_argument("http: route pattern must begin with '/': " + pattern);
  if (!h) throw std::invalid_argument("http: no handler for route " + pattern);
  // try_emplace leaves an existing route as it was, so a duplicate throws without replacing the
  // first handler.
  auto [it, inserted] = routes_.try_emplace(std::move(pattern));
  if (inserted) it->second.handler = std::move(h);
  if (!inserted) throw std::invalid_argument("http: route registered twice: " + it->first);
}

RouteDecision Router::resolve(std::string_view path, std::string_view rawQuery) const {
  RouteDecision d;
  std::string clean = cleanRequestPath(path);

  // A subtree root asked for without its slash, when the bare name has no
  // route of its own.
  if (clean.back() != '/' && !routes_.contains(clean) && routes_.contains(clean + "/")) {
    d.kind = RouteDecision::Kind::Redirect;
    d.location = withQuery(clean + "/", rawQuery);
    return d;
  }
  // Compared against the path as given, so "/a//b" or "/a/./b" redirects to its clean form.
  if (clean != path) {
    d.kind = RouteDecision::Kind::Redirect;
    d.location = withQuery(clean, rawQuery);
    return d;
  }

  if (auto it = routes_.find(clean); it != routes_.end()) {
    d.kind = RouteDecision::Kind::Handle;
    d.handler = &it->second.handler;
    d.pattern = it->first;
    return d;
  }
  // Longest subtree pattern that prefixes the path: try each ancestor
  // directory, deepest first.
  std::string_view prefix = clean;
  while (!prefix.empty()) {
    // The search starts before the path's own trailing slash, so "/a/b/" tries "/a/" next rather
    // than itself; after "/" the loop stops.
    size_t slash = prefix.find_last_of('/', prefix.size() - 1 - (prefix.back() == '/' ? 1 : 0));
    if (slash == std::string_view::npos) break;
    prefix = prefix.substr(0, slash + 1);
    if (auto it = routes_.find(prefix); it != routes_.end()) {
      d.kind = RouteDecision::Kind::Handle;
      d.handler = &it->second.handler;
      d.pattern = it->first;
      return d;
    }
    if (prefix.size() == 1) break;
  }
  return d;
}

namespace {

// 1xx to 5xx map to indexes 0 to 4; a status below 100 counts as class 1, one above 599 as class
// 5.
size_t statusClass(unsigned status) { return std::clamp<unsigned>(status / 100, 1, 5) - 1; }

}  // namespace

asio::awaitable<void> Router::dispatch(Context& ctx) const {
  RouteDecision d = resolve(ctx.req.path, ctx.req.rawQuery);
  switch (d.kind) {
    case RouteDecision::Kind::Handle: {
      // d.pattern views a key of this same map, so find cannot miss.
      ClassCounts& counts = routes_.find(d.pattern)->second.answered;
      try {
        co_await (*d.handler)(ctx);
      } catch (...) {
        counts[4].add();
        throw;
      }
      counts[statusClass(ctx.res.status)].add();
      co_return;
    }
    case RouteDecision::Kind::Redirect:
      ctx.res.redirect(d.location, 301);
      break;
    case RouteDecision::Kind::NotFound:
      notFound(ctx.res);
      break;
  }
  unrouted_[statusClass(ctx.res.status)].add();
}

void Router::forEachAnswerCount(const std::function<void(std::string_view, int, uint64_t)>& fn) const {
  for (const auto& [pattern, route] : routes_)
    for (int c = 0; c < 5; ++c) fn(pattern, c + 1, route.answered[c].value());
  for (int c = 0; c < 5; ++c) fn("", c + 1, unrouted_[c].value());
}

}  // namespace varnodel::http
