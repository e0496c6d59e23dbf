/*
 * Tests the URL helpers. queryValue picks one decoded value from a raw query, and unescapePath and
 * escapePath convert paths to and from percent form. htmlEscape escapes markup, parseTarget splits
 * a target into decoded path, raw path and raw query, and formatEndpoint prints an address with
 * its port.
 */
#include <gtest/gtest.h>

#include "http/http_session.h"
#include "http/url_codec.h"

namespace varnodel::http {
namespace {

// queryValue returns the first pair whose decoded key matches. An empty value, a missing value and
// an absent key all give an empty string, so callers cannot tell them apart. Pairs that fail to
// decode or that hold a semicolon are skipped, and the search goes on.
TEST(QueryValue, FirstValueDecodedAbsentAndEmptyAlike) {
  struct Case {
    const char* raw;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"sn=ABC", "sn", "ABC"},
      {"sn=A&sn=B", "sn", "A"},
      {"x=1&sn=B&sn=C", "sn", "B"},
      {"sn=a%20b+c", "sn", "a b c"},
      {"sn=%E4%B8%AD", "sn", "\xE4\xB8\xAD"},
      {"s%6E=v", "sn", "v"},  // keys are decoded too
      {"sn=", "sn", ""},
      {"sn", "sn", ""},
      {"", "sn", ""},
      {"other=1", "sn", ""},
      {"SN=1", "sn", ""},  // names are case-sensitive
      {"sn=%zz&sn=ok", "sn", "ok"},  // a pair that does not decode is skipped
      {"sn=1;x=2&sn=3", "sn", "3"},  // so is a pair holding ';'
      {"&&sn=7&", "sn", "7"},
      {"a=b=c", "a", "b=c"},
      {"sn=%", "sn", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(queryValue(c.raw, c.name), c.want) << "query: " << c.raw;
}

// + stays literal in paths, and %00 decodes to a real NUL. An incomplete or non-hex escape makes
// the call fail.
TEST(UnescapePath, DecodesEscapesButNotPlus) {
  EXPECT_EQ(unescapePath("/a%20b+c"), "/a b+c");
  EXPECT_EQ(unescapePath("/%2e%2E/%2F"), "/..//");
  EXPECT_EQ(unescapePath("/%00"), std::string("/\0", 2));
  for (const char* bad : {"/%", "/%2", "/%g0", "/a%2x"}) EXPECT_FALSE(unescapePath(bad)) << bad;
}

// / and the listed unreserved and sub-delimiter characters pass through. Space, ?, #, %, quotes,
// angle brackets, non-ASCII bytes and control characters are encoded in uppercase hex.
TEST(EscapePath, KeepsPathCharactersOnly) {
  EXPECT_EQ(escapePath("/api/tree"), "/api/tree");
  EXPECT_EQ(escapePath("/a b?c#d%e"), "/a%20b%3Fc%23d%25e");
  EXPECT_EQ(escapePath("/$&+,:;=@-_.~"), "/$&+,:;=@-_.~");
  EXPECT_EQ(escapePath("/\xE4\xB8\xAD\n"), "/%E4%B8%AD%0A");
  EXPECT_EQ(escapePath("\"<x>'"), "%22%3Cx%3E%27");
}

// Quotes become the numeric references &#34; and &#39;.
TEST(HtmlEscape, EscapesMarkup) { EXPECT_EQ(htmlEscape("<a href=\"x\">&'"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;"); }

// rawPath is set only when the path had escapes. An absolute-form target keeps only its path and
// query, and a bare scheme and host give an empty path.
TEST(ParseTarget, Table) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* rawPath;
    const char* rawQuery;
  };
  const Case cases[] = {
      {"/", true, "/", "", ""},
      {"/api/tree?sn=1&x=%20", true, "/api/tree", "", "sn=1&x=%20"},
      {"/static/a%20b.js", true, "/static/a b.js", "/static/a%20b.js", ""},
      {"/%73tatic/x", true, "/static/x", "/%73tatic/x", ""},
      {"/a?", true, "/a", "", ""},
      {"/a?b?c", true, "/a", "", "b?c"},
      {"http://example.com/x?y=1", true, "/x", "", "y=1"},
      {"HTTP://example.com", true, "", "", ""},
      {"/bad%zz", false, "", "", ""},
      {"relative", false, "", "", ""},
      {"example.com:80", false, "", "", ""},
  };
  for (const auto& c : cases) {
    Request req;
    req.msg.method(beast::http::verb::get);
    req.msg.target(c.target);
    ASSERT_EQ(parseTarget(req), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(req.path, c.path) << c.target;
    EXPECT_EQ(req.rawPath, c.rawPath) << c.target;
    EXPECT_EQ(req.rawQuery, c.rawQuery) << c.target;
  }
}

// The asterisk target is accepted only for OPTIONS.
TEST(ParseTarget, AsteriskOnlyForOptions) {
  Request req;
  req.msg.target("*");
  req.msg.method(beast::http::verb::get);
  EXPECT_FALSE(parseTarget(req));
  req.msg.method(beast::http::verb::options);
  EXPECT_TRUE(parseTarget(req));
}

// query decodes the value, so %2F in the raw query becomes /.
TEST(RequestQuery, ReadsRawQuery) {
  Request req;
  req.rawQuery = "sn=A%2FB&sn=C&empty=";
  EXPECT_EQ(req.query("sn"), "A/B");
  EXPECT_EQ(req.query("empty"), "");
  EXPECT_EQ(req.query("absent"), "");
}

// IPv6 addresses are bracketed so the colon before the port stays unambiguous.
TEST(FormatEndpoint, BracketsIpv6) {
  using asio::ip::make_address;
  using asio::ip::tcp;
  EXPECT_EQ(formatEndpoint(tcp::endpoint(make_address("192.168.1.20"), 5678)), "192.168.1.20:5678");
  EXPECT_EQ(formatEndpoint(tcp::endpoint(make_address("::1"), 8010)), "[::1]:8010");
}

}  // namespace
}  // namespace varnodel::http
