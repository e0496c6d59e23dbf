/*
 * Serves files below a root directory over HTTP. A request path is cleaned, joined to the root and
 * opened, and the open result routes the request: an open error maps to 404, 403 or 500, a
 * directory without its trailing slash (or a file with one) is redirected, a directory gets its
 * index.html or a listing, and a file goes to serveContent. serveContent sets Last-Modified,
 * answers conditional headers, picks a media type and at most one byte range, then hands the open
 * file to the response in place of a body.
 */
#include "http/file_server.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <type_traits>
#include <vector>

#include "core/platform.h"
#include "core/text.h"
#include "http/byte_range.h"
#include "http/content_type.h"
#include "http/http_date.h"
#include "http/path_clean.h"
#include "http/router.h"
#include "http/url_codec.h"

namespace varnodel::http {
namespace {

namespace bh = beast::http;

constexpr std::string_view kIndexPage = "/index.html";

using Opened = platform::ReadFile;

// The handle as beast::file takes it: a descriptor or a HANDLE.
template <class Handle = beast::file::native_handle_type>
Handle fileHandle(platform::Native n) {
  // beast::file takes a pointer handle on some platforms and an integer descriptor on others; the
  // branch picks the cast at compile time.
  if constexpr (std::is_pointer_v<Handle>) {
    return reinterpret_cast<Handle>(n);
  } else {
    return static_cast<Handle>(n);
  }
}

std::unique_ptr<Opened> openPath(const std::string& path) { return Opened::open(path); }

void answerOpenError(Response& res, int error) {
  // These headers may already be set for the opened file, and an error answer must not carry them.
  res.headers.erase(bh::field::last_modified);
  res.headers.erase(bh::field::accept_ranges);
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      notFound(res);
      break;
    case EACCES:
    case EPERM:
      res.error(403, "403 Forbidden");
      break;
    default:
      res.error(500, "500 Internal Server Error");
  }
}

bool isDir(const Opened& f) { return f.directory; }

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Relative redirect; the browser resolves it against the request URL.
void localRedirect(Context& ctx, std::string location) {
  if (!ctx.req.rawQuery.empty()) location += "?" + ctx.req.rawQuery;
  ctx.res.redirect(location, 301);
}

bool methodIsGetOrHead(const Request& req) {
  return req.msg.method() == bh::verb::get || req.msg.method() == bh::verb::head;
}

void notModified(Response& res) {
  res.status = 304;
  res.headers.erase(bh::field::content_type);
  res.headers.erase(bh::field::content_length);
  res.body.clear();
  // A 304 carries no body of any kind, so the file and parts sources are dropped too.
  res.file.reset();
  res.parts.reset();
}

// Conditional request headers against a modification time (whole seconds;
// there are no entity tags). Returns true when the answer is complete.
bool answerPreconditions(Context& ctx, std::int64_t mtime) {
  const auto& h = ctx.req.msg;
  // If-Unmodified-Since is consulted only when If-Match is absent; with no entity tags, only "*"
  // passes If-Match.
  if (auto im = h.find(bh::field::if_match); im != h.end()) {
    if (text::trim(im->value()) != "*") {
      ctx.res.error(412, "412 Precondition Failed");
      return true;
    }
  } else if (auto ius = h.find(bh::field::if_unmodified_since); ius != h.end()) {
    auto t = parseHttpDate(text::trim(ius->value()));
    // A date that fails to parse is ignored rather than failing. Example: mtime 1000 with a header
    // date of 999 gives 412.
    if (t && mtime > *t) {
      ctx.res.error(412, "412 Precondition Failed");
      return true;
    }
  }
  // If-None-Match takes precedence over If-Modified-Since; "*" matches any existing file, so GET
  // and HEAD get 304 and other methods 412, while any other value falls through.
  if (auto inm = h.find(bh::field::if_none_match); inm != h.end()) {
    if (text::trim(inm->value()) == "*") {
      if (methodIsGetOrHead(ctx.req)) {
        notModified(ctx.res);
      } else {
        ctx.res.error(412, "412 Precondition Failed");
      }
      return true;
    }
  } else if (auto ims = h.find(bh::field::if_modified_since); ims != h.end() && methodIsGetOrHead(ctx.req)) {
    auto t = parseHttpDate(text::trim(ims->value()));
    // Equal seconds count as unmodified, since Last-Modified carries only whole seconds.
    if (t && mtime <= *t) {
      notModified(ctx.res);
      return true;
    }
  }
  return false;
}

// The Range header applies unless If-Range names another version.
bool rangeApplies(const Request& req, std::int64_t mtime) {
  auto ir = req.msg.find(bh::field::if_range);
  if (ir == req.msg.end()) return true;
  auto t = parseHttpDate(text::trim(ir->value()));
  // Only an exact date match keeps the range; an entity tag or an unparsable date means the whole
  // file.
  return t && *t == mtime;
}

void setLastModified(Response& res, std::int64_t mtime) {
  // A zero or negative time is taken as unknown, and no header is sent.
  if (mtime > 0) res.headers.set(bh::field::last_modified, formatHttpDate(mtime));
}

void serveContent(Context& ctx, std::string_view name, Opened& f) {
  Response& res = ctx.res;
  const std::int64_t mtime = f.mtime;
  const std::uint64_t size = f.size;
  setLastModified(res, mtime);
  if (answerPreconditions(ctx, mtime)) return;

  // A Content-Type set before this point is kept; otherwise the extension decides, and only an
  // unknown extension costs a read of the first kSniffLength bytes.
  if (res.headers.find(bh::field::content_type) == res.headers.end()) {
    std::string_view type = contentTypeByExtension(name);
    if (type.empty()) {
      char head[kSniffLength];
      long n = f.readAt(head, sizeof head, 0);
      if (n < 0) {
        answerOpenError(res, EIO);
        return;
      }
      type = sniffContentType(std::string_view(head, static_cast<size_t>(n)));
    }
    res.headers.set(bh::field::content_type, type);
  }
  res.headers.set(bh::field::accept_ranges, "bytes");

  std::uint64_t offset = 0, length = size;
  auto rangeHeader = ctx.req.msg.find(bh::field::range);
  // Ranges apply only to GET and HEAD; Invalid and Ignore results fall through to the whole file.
  if (rangeHeader != ctx.req.msg.end() && methodIsGetOrHead(ctx.req) && rangeApplies(ctx.req, mtime)) {
    RangeRequest rr = parseRange(rangeHeader->value(), size);
    if (rr.kind == RangeRequest::Kind::Unsatisfiable) {
      res.error(416, "416 Requested Range Not Satisfiable");
      res.headers.set(bh::field::content_range, "bytes */" + std::to_string(size));
      return;
    }
    // Several ranges are answered with the whole file, which the client
    // must accept in place of a multipart answer.
    if (rr.kind == RangeRequest::Kind::Ranges && rr.ranges.size() == 1) {
      offset = rr.ranges[0].start;
      length = rr.ranges[0].length;
      res.status = 206;
      // Example: bytes=100-199 on a 500-byte file gives offset 100, length 100 and "bytes
      // 100-199/500".
      res.headers.set(bh::field::content_range, "bytes " + std::to_string(offset) + "-" +
                                                    std::to_string(offset + length - 1) + "/" +
                                                    std::to_string(size));
    }
  }

  auto content = std::make_shared<FileContent>();
  // The handle is taken out of f with release() and given to beast::file inside the shared content
  // that the response keeps.
  content->file.native_handle(fileHandle(f.release()));
  content->offset = offset;
  content->length = length;
  res.body.clear();
  res.parts.reset();
  res.file = std::move(content);
}

void serveListing(Context& ctx, const std::string& dirPath, const Opened& dir) {
  const std::int64_t mtime = dir.mtime;
  // Listings answer only If-Modified-Since, by the directory's own time; other conditional headers
  // are not checked here.
  if (auto ims = ctx.req.msg.find(bh::field::if_modified_since);
      ims != ctx.req.msg.end() && methodIsGetOrHead(ctx.req)) {
    auto t = parseHttpDate(text::trim(ims->value()));
    if (t && mtime <= *t) {
      notModified(ctx.res);
      return;
    }
  }
  std::error_code ec;
  std::vector<std::string> names;
  // An iteration error ends the loop through ec, while a failed type check only leaves the slash
  // off that entry.
  for (std::filesystem::directory_iterator it(dirPath, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    std::error_code typeError;
    if (it->is_directory(typeError)) entry.push_back('/');
    names.push_back(std::move(entry));
  }
  if (ec) {
    answerOpenError(ctx.res, ec.value());
    return;
  }
  std::sort(names.begin(), names.end());

  std::string html = "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width\">\n<ul>\n";
  for (const auto& n : names) {
    // "./" keeps a name with a colon from reading as a URL scheme.
    html += "<li><a href=\"" + htmlEscape("./" + escapePath(n)) + "\">" + htmlEscape(n) + "</a></li>\n";
  }
  html += "</ul>\n";
  setLastModified(ctx.res, mtime);
  ctx.res.headers.set(bh::field::content_type, "text/html; charset=utf-8");
  ctx.res.body = std::move(html);
}

// A directory with its slash: its index.html if it can be opened, else a
// listing of its entries.
void serveDirectory(Context& ctx, const std::string& dirPath, const Opened& dir) {
  auto index = openPath(dirPath + std::string(kIndexPage));
  if (index->error == 0 && !isDir(*index)) {
    serveContent(ctx, kIndexPage, *index);
    return;
  }
  serveListing(ctx, dirPath, dir);
}

struct FileServer {
  std::string dir;

  void serve(Context& ctx) const {
    std::string url = ctx.req.path;
    // A path without a leading slash gets one, so cleaning and the slash checks below see a rooted
    // path.
    if (url.empty() || url.front() != '/') url.insert(0, "/");
    // Requests naming index.html are redirected to their directory, so each index has one URL,
    // which serveDirectory then serves.
    if (url.ends_with(kIndexPage)) {
      localRedirect(ctx, "./");
      return;
    }
    std::string name = cleanPath(url);
    std::string full = name == "/" ? dir : dir + name;
    auto f = openPath(full);
    if (f->error != 0) {
      answerOpenError(ctx.res, f->error);
      return;
    }
    if (isDir(*f)) {
      // Example: "/docs" naming a directory redirects to "./docs/", so relative links in its
      // listing resolve inside it.
      if (url.back() != '/') {
        localRedirect(ctx, "./" + escapePath(baseName(url)) + "/");
        return;
      }
      serveDirectory(ctx, full, *f);
      return;
    }
    // A file asked for with a trailing slash is sent back up: "/a/b/" becomes "../b".
    if (url.back() == '/') {
      localRedirect(ctx, "../" + escapePath(baseName(url)));
      return;
    }
    serveContent(ctx, name, *f);
  }
};

std::string directoryRoot(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

}  // namespace

Handler fileServer(std::string dir) {
  auto server = std::make_shared<const FileServer>(FileServer{directoryRoot(std::move(dir))});
  return [server](Context& ctx) -> asio::awaitable<void> {
    server->serve(ctx);
    co_return;
  };
}

Handler stripPrefix(std::string prefix, Handler h) {
  return [prefix = std::move(prefix), h = std::move(h)](Context& ctx) -> asio::awaitable<void> {
    Request& req = ctx.req;
    bool pathOk = req.path.starts_with(prefix);
    // An empty raw path means the request has no escaped form, so only the decoded path is
    // checked.
    bool rawOk = req.rawPath.empty() || req.rawPath.starts_with(prefix);
    if (!pathOk || !rawOk) {
      notFound(ctx.res);
      co_return;
    }
    // "/" is prepended so a prefix ending in a slash still leaves a rooted path: "/static/" turns
    // "/static/a.css" into "/a.css".
    req.path = "/" + req.path.substr(prefix.size());
    if (!req.rawPath.empty()) req.rawPath = "/" + req.rawPath.substr(prefix.size());
    co_await h(ctx);
  };
}

asio::awaitable<void> serveFile(Context& ctx, std::string filePath) {
  auto f = openPath(filePath);
  if (f->error != 0) {
    answerOpenError(ctx.res, f->error);
    co_return;
  }
  if (isDir(*f)) {
    // A directory here is served under its own path with trailing slashes trimmed, without a
    // redirect to add one.
    serveDirectory(ctx, directoryRoot(filePath), *f);
    co_return;
  }
  serveContent(ctx, filePath, *f);
}

}  // namespace varnodel::http
