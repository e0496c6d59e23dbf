#pragma once
// Static files: a file server over a directory, prefix removal in front of
// it, and serving of one named file.
#include <string>

#include "http/http_types.h"

namespace varnodel::http {

// Serves the request path as a file below `dir`. The path is cleaned before
// it is joined, so no request reaches outside `dir`. Directories get their
// index.html or a listing; files carry Last-Modified and answer
// If-Modified-Since and single byte ranges.
Handler fileServer(std::string dir);

// Removes `prefix` from the request path (and from its escaped form, when the
// request has one) and passes "/" + the rest to `h`; 404 when either lacks it.
Handler stripPrefix(std::string prefix, Handler h);

// Serves the file at `filePath` (relative to the working directory) whatever
// the request path is; a directory gets its index.html or a listing.
asio::awaitable<void> serveFile(Context& ctx, std::string filePath);

}  // namespace varnodel::http
