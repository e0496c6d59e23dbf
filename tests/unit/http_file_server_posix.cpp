/*
 * Exercises fileServer, serveFile, stripPrefix and registerCoreRoutes against a throwaway
 * directory tree on a POSIX system. SetUp builds the tree in a fresh mkdtemp directory. The static
 * root holds ordinary, oddly named, binary, empty and FIFO entries, and a file sits beside the
 * root where no request should reach it. SetUp also stamps every entry under the root with kMtime.
 * Each test builds a handler, drives it through get or runHandler from the test support header,
 * and checks status, headers and body. Several tests overwrite req.path after get so the handler
 * sees a decoded path that no valid target would produce.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "http/file_server.h"
#include "http/http_date.h"
#include "http/root_handler.h"
#include "http_test_support.h"

namespace varnodel::http {
namespace {

namespace fs = std::filesystem;
namespace bh = beast::http;
using namespace httptest;

constexpr std::int64_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// Returns the bytes a response would send. That is its string body, or for a file-backed response,
// length bytes read from the open file starting at offset. The empty check skips the read for
// zero-length files. The string is shrunk to what read returned, so a short read shows up as a
// wrong body rather than as trailing NUL bytes.
std::string bodyOf(Response& res) {
  if (!res.file) return res.body;
  std::string out(res.file->length, '\0');
  boost::system::error_code ec;
  // Seeks to the range start, which is nonzero for partial responses; for example, it is 7 for
  // bytes=7- on digits.txt.
  res.file->file.seek(res.file->offset, ec);
  size_t n = out.empty() ? 0 : res.file->file.read(out.data(), out.size(), ec);
  EXPECT_FALSE(ec);
  out.resize(n);
  return out;
}

// Gives each test its own tree: base is the mkdtemp directory and root is its static subdirectory
// that handlers serve. req holds the last request built by get, kept as a member so a test can
// edit it and run the handler again.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varnodel-fs-XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl holds the created path afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base = tmpl;
    root = base / "static";
    write("index.html", "<!DOCTYPE html><title>home</title>\n");
    write("styles.css", "body { color: red }\n");
    write("libs/x.js", "var x = 1;\n");
    // A space, an ampersand and angle brackets in one name test escaping in both the href and the
    // text of a listing.
    write("libs/a b&<c>.txt", "odd name\n");
    // The colon checks that listings keep it unescaped and still produce a relative link.
    write("libs/colon:name", "colon\n");
    // An empty directory with a space in its name; a listing must show it with a trailing slash
    // and an escaped href.
    fs::create_directories(root / "libs/sub dir");
    write("noext", "just words\n");
    // Has no extension, so its expected HTML type can only come from its content.
    write("page", "<html><body>sniffed</body></html>");
    write("data.bin", std::string("\x00\x01\x02\x03", 4));
    write("digits.txt", "0123456789");
    write("empty.txt", "");
    write("a b/index.html", "spaced\n");
    // A FIFO is neither a regular file nor a directory; the tests expect 403 for it.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
    // Lies beside root, not under it, so a request could reach it only by climbing out with ..
    std::ofstream(base / "outside.txt") << "must not be served\n";
    // Fixes every mtime so that Last-Modified and the conditional tests have a known value. The
    // walk covers files and subdirectories but not root itself.
    for (auto& e : fs::recursive_directory_iterator(root)) setMtime(e.path());
  }
  void TearDown() override { fs::remove_all(base); }

  // Creates missing parent directories so nested names like libs/x.js work. Binary mode writes the
  // bytes of data.bin unchanged.
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << content;
  }
  // Sets access and modification time to whole seconds; the result of utimes is not checked.
  static void setMtime(const fs::path& p) {
    struct timeval tv[2] = {{kMtime, 0}, {kMtime, 0}};
    ::utimes(p.c_str(), tv);
  }

  // Builds a request from target and method, sets each given header, and runs the handler. The
  // request is kept in req so callers can change req.path and rerun.
  Response get(const Handler& h, std::string_view target, std::initializer_list<std::pair<bh::field, std::string>> headers = {},
               bh::verb method = bh::verb::get) {
    req = makeRequest(target, method);
    for (auto& [f, v] : headers) req.msg.set(f, v);
    return runHandler(req, [&](Context& ctx) { return h(ctx); });
  }

  fs::path base, root;
  Request req;
};

TEST_F(FileServerTest, ServesFilesWithTypeFromExtensionOrContent) {
  Handler h = fileServer(root.string());
  struct Case {
    const char* path;
    const char* type;
    const char* body;
  };
  const Case cases[] = {
      {"/styles.css", "text/css; charset=utf-8", "body { color: red }\n"},
      {"/libs/x.js", "text/javascript; charset=utf-8", "var x = 1;\n"},
      {"/noext", "text/plain; charset=utf-8", "just words\n"},
      {"/page", "text/html; charset=utf-8", "<html><body>sniffed</body></html>"},
      {"/data.bin", "application/octet-stream", "\x00\x01\x02\x03"},
      {"/libs/a b&<c>.txt", "text/plain; charset=utf-8", "odd name\n"},
      {"/empty.txt", "text/plain; charset=utf-8", ""},
  };
  // get first builds a valid request for /, and then the path is swapped for the case path. This
  // lets names with spaces, ampersands and brackets reach the handler without percent-encoding.
  for (const auto& c : cases) {
    Response res = get(h, "/");
    req.path = c.path;  // as the router passes it on: decoded
    res = runHandler(req, [&](Context& ctx) { return h(ctx); });
    EXPECT_EQ(res.status, 200u) << c.path;
    EXPECT_EQ(header(res, bh::field::content_type), c.type) << c.path;
    EXPECT_EQ(header(res, bh::field::last_modified), "Tue, 14 Nov 2023 22:13:20 GMT") << c.path;
    EXPECT_EQ(header(res, bh::field::accept_ranges), "bytes") << c.path;
    // The table's char pointer for data.bin ends at its first NUL byte, so the four bytes are
    // rebuilt here with an explicit length.
    std::string want = std::string(c.path) == "/data.bin" ? std::string("\x00\x01\x02\x03", 4) : c.body;
    EXPECT_EQ(bodyOf(res), want) << c.path;
  }
}

// Locations are relative. index.html goes to its directory, a directory without a slash gains one,
// a file with a trailing slash loses it, and the query is carried over. /libs redirects to ./libs/
// because its last segment resolves against /. /libs/sub%20dir resolves against /libs/, so it
// needs only ./sub%20dir/.
TEST_F(FileServerTest, Redirects) {
  Handler h = fileServer(root.string());
  struct Case {
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"/index.html", "./"},
      {"/libs/index.html?v=2", "./?v=2"},
      {"/libs", "./libs/"},
      {"/libs/sub%20dir?x", "./sub%20dir/?x"},
      {"/a%20b", "./a%20b/"},
      {"/styles.css/", "../styles.css"},
  };
  for (const auto& c : cases) {
    Response res = get(h, c.target);
    EXPECT_EQ(res.status, 301u) << c.target;
    EXPECT_EQ(header(res, bh::field::location), c.location) << c.target;
  }
}

// / serves index.html instead of a listing. /libs/ has no index, so it gets an HTML listing built
// as a string body.
TEST_F(FileServerTest, DirectoryServesIndexOrEscapedListing) {
  Handler h = fileServer(root.string());
  Response res = get(h, "/");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(bodyOf(res), "<!DOCTYPE html><title>home</title>\n");
  EXPECT_EQ(header(res, bh::field::content_type), "text/html; charset=utf-8");

  res = get(h, "/libs/");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(header(res, bh::field::content_type), "text/html; charset=utf-8");
  const std::string& html = res.body;
  EXPECT_NE(html.find("<a href=\"./x.js\">x.js</a>"), std::string::npos) << html;
  // In the href, the name is percent-escaped and then its & is HTML-escaped; the link text is only
  // HTML-escaped.
  EXPECT_NE(html.find("<a href=\"./a%20b&amp;%3Cc%3E.txt\">a b&amp;&lt;c&gt;.txt</a>"), std::string::npos) << html;
  // The ./ prefix keeps colon:name from being read as a URL with the scheme colon.
  EXPECT_NE(html.find("<a href=\"./colon:name\">colon:name</a>"), std::string::npos) << html;
  EXPECT_NE(html.find("<a href=\"./sub%20dir/\">sub dir/</a>"), std::string::npos) << html;
  // No raw angle bracket from the odd file name may appear anywhere in the page.
  EXPECT_EQ(html.find("<c>"), std::string::npos) << html;
  // Sorted by name.
  EXPECT_LT(html.find("a b&amp;"), html.find("colon:name"));
  // Entries are sorted by bytes: a before c, and s before x.
  EXPECT_LT(html.find("sub dir/"), html.find("x.js"));
}

// Every failure is a short plain-text body with nosniff, no Last-Modified and no file attached.
// This holds even for the FIFO, which exists on disk.
TEST_F(FileServerTest, FailuresArePlainTextErrors) {
  Handler h = fileServer(root.string());
  struct Case {
    std::string path;
    unsigned status;
    const char* body;
  };
  // The embedded NUL must not cut the name down to styles.css, and a 5000-character name also
  // reports 404.
  const Case cases[] = {
      {"/missing.js", 404, "404 page not found\n"},
      {"/styles.css/inner", 404, "404 page not found\n"},
      {"/no/such/dir/", 404, "404 page not found\n"},
      {std::string("/styles.css\0.txt", 16), 404, "404 page not found\n"},
      {"/" + std::string(5000, 'a'), 404, "404 page not found\n"},
      {"/fifo", 403, "403 Forbidden\n"},
  };
  for (const auto& c : cases) {
    Response res = get(h, "/");
    req.path = c.path;
    res = runHandler(req, [&](Context& ctx) { return h(ctx); });
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
    EXPECT_EQ(header(res, bh::field::content_type), "text/plain; charset=utf-8");
    EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(res, bh::field::last_modified), "");
    EXPECT_FALSE(res.file);
  }
}

// A file with no permission bits exists but cannot be opened, which the server reports as 403.
TEST_F(FileServerTest, UnreadableFileIsForbidden) {
  // A process with effective uid 0 can open the file anyway, so the test would not see the 403.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  write("secret.txt", "secret\n");
  fs::permissions(root / "secret.txt", fs::perms::none);
  Response res = get(fileServer(root.string()), "/secret.txt");
  EXPECT_EQ(res.status, 403u);
  EXPECT_EQ(res.body, "403 Forbidden\n");
}

// Paths that climb above root are cleaned back inside it, where no outside.txt exists. The form
// without a leading slash must also stay inside.
TEST_F(FileServerTest, DotDotNeverLeavesTheDirectory) {
  Handler h = fileServer(root.string());
  for (const char* path : {"/../outside.txt", "/libs/../../outside.txt", "../outside.txt", "/./../../outside.txt"}) {
    Response res = get(h, "/");
    req.path = path;
    res = runHandler(req, [&](Context& ctx) { return h(ctx); });
    EXPECT_EQ(res.status, 404u) << path;
    // Checks the body too, so a 404 page that still leaked the file's text would fail.
    EXPECT_EQ(bodyOf(res).find("must not"), std::string::npos) << path;
  }
}

// If-Modified-Since at or after the mtime gives 304, and an earlier date gives 200.
// If-Unmodified-Since before the mtime gives 412. Both headers are honoured only for GET and HEAD.
TEST_F(FileServerTest, ConditionalRequests) {
  Handler h = fileServer(root.string());
  struct Case {
    bh::field field;
    std::int64_t when;
    bh::verb method;
    unsigned status;
  };
  const Case cases[] = {
      {bh::field::if_modified_since, kMtime, bh::verb::get, 304},
      {bh::field::if_modified_since, kMtime + 3600, bh::verb::head, 304},
      {bh::field::if_modified_since, kMtime - 1, bh::verb::get, 200},
      {bh::field::if_modified_since, kMtime, bh::verb::post, 200},  // only GET and HEAD
      {bh::field::if_unmodified_since, kMtime - 1, bh::verb::get, 412},
      {bh::field::if_unmodified_since, kMtime, bh::verb::get, 200},
  };
  for (const auto& c : cases) {
    Response res = get(h, "/styles.css", {{c.field, formatHttpDate(c.when)}}, c.method);
    EXPECT_EQ(res.status, c.status) << formatHttpDate(c.when);
    // A 304 carries Last-Modified but no Content-Type and no file body.
    if (c.status == 304) {
      EXPECT_EQ(header(res, bh::field::last_modified), "Tue, 14 Nov 2023 22:13:20 GMT");
      EXPECT_EQ(header(res, bh::field::content_type), "");
      EXPECT_FALSE(res.file);
    }
  }
  // An unparseable date is ignored rather than treated as an error.
  Response res = get(h, "/styles.css", {{bh::field::if_modified_since, "not a date"}});
  EXPECT_EQ(res.status, 200u);
  // The listing uses the directory's own mtime, which SetUp set to kMtime.
  res = get(h, "/libs/", {{bh::field::if_modified_since, formatHttpDate(kMtime)}});
  EXPECT_EQ(res.status, 304u);  // listings too
}

TEST_F(FileServerTest, ByteRanges) {
  Handler h = fileServer(root.string());
  struct Case {
    const char* range;
    unsigned status;
    const char* body;
    const char* contentRange;
  };
  const Case cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=0-0,2-3", 200, "0123456789", ""},  // several ranges: the whole file
      {"bytes=10-", 416, "416 Requested Range Not Satisfiable\n", "bytes */10"},
      {"bytes=3-1", 200, "0123456789", ""},  // malformed: ignored
      {"pages=1-2", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    Response res = get(h, "/digits.txt", {{bh::field::range, c.range}});
    EXPECT_EQ(res.status, c.status) << c.range;
    EXPECT_EQ(bodyOf(res), c.body) << c.range;
    EXPECT_EQ(header(res, bh::field::content_range), c.contentRange) << c.range;
  }
  // An empty file has no byte 0, so even bytes=0- cannot be satisfied.
  Response res = get(h, "/empty.txt", {{bh::field::range, "bytes=0-"}});
  EXPECT_EQ(res.status, 416u);

  // If-Range with another date: the whole file.
  res = get(h, "/digits.txt", {{bh::field::range, "bytes=0-1"}, {bh::field::if_range, formatHttpDate(kMtime - 5)}});
  // An If-Range date that differs from Last-Modified drops the Range, so the whole file comes back
  // with 200.
  EXPECT_EQ(res.status, 200u);
  res = get(h, "/digits.txt", {{bh::field::range, "bytes=0-1"}, {bh::field::if_range, formatHttpDate(kMtime)}});
  // A matching If-Range date keeps the Range.
  EXPECT_EQ(res.status, 206u);
  // Ranges belong to GET (and HEAD).
  res = get(h, "/digits.txt", {{bh::field::range, "bytes=0-1"}}, bh::verb::post);
  EXPECT_EQ(res.status, 200u);
}

// inner echoes the path and rawPath it receives, showing what stripPrefix passes on. Stripping
// keeps the leading slash, so /static/x.js becomes /x.js. rawPath is stripped too when the target
// had escapes and stays empty otherwise. An escaped prefix such as /%73tatic gives 404 even though
// it decodes to /static.
TEST_F(FileServerTest, StripPrefix) {
  Handler inner = [](Context& ctx) -> asio::awaitable<void> {
    ctx.res.body = ctx.req.path + "|" + ctx.req.rawPath;
    co_return;
  };
  Handler h = stripPrefix("/static/", inner);
  struct Case {
    const char* target;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {"/static/x.js", 200, "/x.js|"},
      {"/static/", 200, "/|"},
      {"/static/a%20b", 200, "/a b|/a%20b"},
      {"/static/libs/x.js?q=1", 200, "/libs/x.js|"},
      {"/%73tatic/x.js", 404, "404 page not found\n"},  // the escaped form lacks the prefix
      {"/libs/x.js", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Response res = get(h, c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
  }
}

// serveFile takes the file path as an argument, so the request target plays no part. A missing
// file gives 404.
TEST_F(FileServerTest, ServeFileIgnoresTheRequestPath) {
  Request r = makeRequest("/whatever/index.html");
  Response res = runHandler(r, [&](Context& ctx) { return serveFile(ctx, (root / "index.html").string()); });
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(bodyOf(res), "<!DOCTYPE html><title>home</title>\n");
  res = runHandler(r, [&](Context& ctx) { return serveFile(ctx, (root / "missing.html").string()); });
  EXPECT_EQ(res.status, 404u);
}

// Switches the working directory to base so that relative paths in the core routes find
// base/static. Both / and /static/ serve the index, while /index.html and /favicon.ico are not
// found.
TEST_F(FileServerTest, CoreRoutesFromTheWorkingDirectory) {
  auto old = fs::current_path();
  fs::current_path(base);
  Router router;
  registerCoreRoutes(router);
  struct Case {
    const char* target;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {"/", 200, "<!DOCTYPE html><title>home</title>\n"},
      {"/index.html", 404, "404 page not found\n"},
      {"/favicon.ico", 404, "404 page not found\n"},
      {"/static/", 200, "<!DOCTYPE html><title>home</title>\n"},
      {"/styles.css?x=1", 200, "body { color: red }\n"},
      {"/static/libs/x.js", 200, "var x = 1;\n"},
      {"/libs/x.js", 200, "var x = 1;\n"},
  };
  for (const auto& c : cases) {
    Request r = makeRequest(c.target);
    Response res = runHandler(r, [&](Context& ctx) { return router.dispatch(ctx); });
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(bodyOf(res), c.body) << c.target;
  }
  // Restores the directory so later tests see the original one.
  fs::current_path(old);
}

}  // namespace
}  // namespace varnodel::http
