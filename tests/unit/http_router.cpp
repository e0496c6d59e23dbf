/*
 * Tests Router. resolve turns a decoded path and a raw query into a RouteDecision to handle,
 * redirect or report not found. dispatch answers redirects and misses itself. Patterns ending in a
 * slash cover their subtree, while the others match only exactly; the longest match wins, and /
 * catches the rest. Each route gets a tag handler, so the handler that ran can be identified by
 * its body. The Response helpers and a Context without a connection are checked last.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "http/router.h"
#include "http_test_support.h"

namespace varnodel::http {
namespace {

using namespace httptest;
using Kind = RouteDecision::Kind;

// Each handler names its pattern in the body, so a test can tell which ran.
Handler tag(std::string name) {
  // name is captured by value because the handler outlives this call.
  return [name](Context& ctx) -> asio::awaitable<void> {
    ctx.res.body = name;
    co_return;
  };
}

class RouterTest : public ::testing::Test {
 protected:
  // /static/ is registered before /static/deep/, so the longest-match results do not come from
  // registration order.
  RouterTest() {
    for (const char* p : {"/static/", "/libs/", "/styles.css", "/", "/socket", "/api/tree", "/api/aliases",
                          "/api/aliases/update", "/static/deep/"})
      router.handle(p, tag(p));
  }
  // Reduces a resolution to one string: the handler's tag, redirect plus location, or not found.
  // The handler runs on a dummy request because tag ignores the request.
  std::string handledBy(std::string_view path) {
    RouteDecision d = router.resolve(path, "");
    if (d.kind != Kind::Handle) return d.kind == Kind::Redirect ? "redirect " + d.location : "not found";
    Request req = makeRequest("/");
    Response res = runHandler(req, [&](Context& ctx) { return (*d.handler)(ctx); });
    return res.body;
  }
  Router router;
};

TEST_F(RouterTest, ExactAndSubtreeMostSpecificWins) {
  struct Case {
    const char* path;
    const char* handler;
  };
  // /socket/ and /api/tree/ fall through to / because exact patterns cover no subtree. Case
  // matters, so /STYLES.CSS is not /styles.css.
  const Case cases[] = {
      {"/", "/"},
      {"/index.html", "/"},
      {"/favicon.ico", "/"},
      {"/socket", "/socket"},
      {"/socket/", "/"},  // exact routes do not cover their subtree
      {"/api/tree", "/api/tree"},
      {"/api/tree/", "/"},
      {"/api/treex", "/"},
      {"/api/aliases/update", "/api/aliases/update"},
      {"/api/aliases/update/x", "/"},
      {"/static/", "/static/"},
      {"/static/x.js", "/static/"},
      {"/static/libs/x.js", "/static/"},
      {"/static/deep/", "/static/deep/"},
      {"/static/deep/a/b", "/static/deep/"},
      {"/static/deeper", "/static/"},
      {"/libs/x.js", "/libs/"},
      {"/styles.css", "/styles.css"},
      {"/STYLES.CSS", "/"},
      {"/static%2Fx", "/"},  // not decoded here: the path is already decoded
  };
  for (const auto& c : cases) EXPECT_EQ(handledBy(c.path), c.handler) << c.path;
}

TEST_F(RouterTest, RedirectsKeepTheQuery) {
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  };
  // Unclean paths redirect to their cleaned form, with any query appended after ?. A path that
  // names a subtree pattern without its slash redirects to the slashed form.
  const Case cases[] = {
      {"/api//tree", "", "/api/tree"},
      {"/api//tree", "sn=1&x=%20", "/api/tree?sn=1&x=%20"},
      {"/a/./b", "", "/a/b"},
      {"/../x", "", "/x"},
      {"/a/b/..", "q", "/a?q"},
      {"/static/../styles.css", "", "/styles.css"},
      {"/static/x/", "", ""},  // clean, with its slash: no redirect
      {"//", "", "/"},
      {"/static", "", "/static/"},
      {"/static", "a=b", "/static/?a=b"},
      {"/libs", "", "/libs/"},
      {"/static/deep", "", "/static/deep/"},
      {"/static/./", "", "/static/"},
      {"/libs/.", "", "/libs/"},  // cleaned to /libs, then given its slash
      {"/a b/../c", "", "/c"},
      {"/x/../a b", "", "/a%20b"},  // the location is escaped
      {"/socket", "", ""},
  };
  for (const auto& c : cases) {
    RouteDecision d = router.resolve(c.path, c.query);
    // An empty location means the path should be handled as it is.
    if (*c.location == '\0') {
      EXPECT_EQ(d.kind, Kind::Handle) << c.path;
      continue;
    }
    EXPECT_EQ(d.kind, Kind::Redirect) << c.path;
    EXPECT_EQ(d.location, c.location) << c.path;
  }
}

// /only/ is not found because its only route is exact. /both gets the exact handler rather than a
// redirect to the subtree /both/.
TEST(Router, NoRouteIsNotFoundAndExactRouteBeatsSlashRedirect) {
  Router r;
  r.handle("/only", tag("only"));
  r.handle("/both/", tag("subtree"));
  r.handle("/both", tag("exact"));
  EXPECT_EQ(r.resolve("/other", "").kind, Kind::NotFound);
  EXPECT_EQ(r.resolve("/only/", "").kind, Kind::NotFound);
  RouteDecision d = r.resolve("/both", "");
  ASSERT_EQ(d.kind, Kind::Handle);
  Request req = makeRequest("/both");
  EXPECT_EQ(runHandler(req, [&](Context& ctx) { return (*d.handler)(ctx); }).body, "exact");
}

// A duplicate pattern, one without a leading slash, an empty pattern and an empty handler are all
// rejected with invalid_argument.
TEST(Router, RejectsBadPatterns) {
  Router r;
  r.handle("/a", tag("a"));
  EXPECT_THROW(r.handle("/a", tag("again")), std::invalid_argument);
  EXPECT_THROW(r.handle("a", tag("a")), std::invalid_argument);
  EXPECT_THROW(r.handle("", tag("a")), std::invalid_argument);
  EXPECT_THROW(r.handle("/b", Handler{}), std::invalid_argument);
}

TEST(Router, DispatchAnswersRedirectsAndNotFound) {
  Router r;
  r.handle("/api/tree", tag("tree"));
  r.handle("/static/", tag("static"));

  // dispatch reads the path that makeRequest parsed, so /api//tree?x=1 is cleaned and redirected
  // with its query.
  Request req = makeRequest("/api//tree?x=1");
  Response res = runHandler(req, [&](Context& ctx) { return r.dispatch(ctx); });
  EXPECT_EQ(res.status, 301u);
  EXPECT_EQ(header(res, beast::http::field::location), "/api/tree?x=1");

  req = makeRequest("/static?y");
  res = runHandler(req, [&](Context& ctx) { return r.dispatch(ctx); });
  EXPECT_EQ(res.status, 301u);
  EXPECT_EQ(header(res, beast::http::field::location), "/static/?y");

  req = makeRequest("/nothing");
  res = runHandler(req, [&](Context& ctx) { return r.dispatch(ctx); });
  EXPECT_EQ(res.status, 404u);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(header(res, beast::http::field::content_type), "text/plain; charset=utf-8");
  EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff");
}

// error replaces the partial body and adds a newline. It switches to plain text with nosniff and
// removes the Content-Length that no longer matches.
TEST(Response, ErrorReplacesBodyAndDropsContentLength) {
  Response res;
  res.headers.set(beast::http::field::content_length, "99");
  res.headers.set(beast::http::field::content_type, "application/json");
  res.body = "{\"partial\":";
  res.error(500, "Database error: disk I/O error");
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(res.body, "Database error: disk I/O error\n");
  EXPECT_EQ(httptest::header(res, beast::http::field::content_length), "");
  EXPECT_EQ(httptest::header(res, beast::http::field::content_type), "text/plain; charset=utf-8");
  EXPECT_EQ(httptest::header(res, "X-Content-Type-Options"), "nosniff");
}

// json sets the type and body and leaves a status chosen earlier as it was.
TEST(Response, JsonKeepsStatus) {
  Response res;
  res.status = 201;
  res.json("{}\n");
  EXPECT_EQ(res.status, 201u);
  EXPECT_EQ(httptest::header(res, beast::http::field::content_type), "application/json");
  EXPECT_EQ(res.body, "{}\n");
}

// A Context made only from a request and a response has no connection. Taking the stream or buffer
// throws logic_error, the onClientGone callback is not run, and clientGone stays false.
TEST(Context, WithoutConnectionRefusesTakeover) {
  Request req;
  Response res;
  Context ctx(req, res);
  EXPECT_THROW(ctx.takeStream(), std::logic_error);
  EXPECT_THROW(ctx.buffer(), std::logic_error);
  ctx.onClientGone([] { FAIL() << "no connection, no client to lose"; });
  EXPECT_FALSE(ctx.clientGone());
}

}  // namespace
}  // namespace varnodel::http
