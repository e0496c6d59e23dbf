/*
 * Registers the front end's routes: each static subtree has its prefix stripped before the file
 * server sees the path, and the root handler answers only the exact path "/".
 */
#include "http/root_handler.h"

#include "http/file_server.h"

namespace varnodel::http {

Handler rootHandler() {
  return [](Context& ctx) -> asio::awaitable<void> {
    if (ctx.req.path != "/") {
      notFound(ctx.res);
      co_return;
    }
    co_await serveFile(ctx, "static/index.html");
  };
}

void registerCoreRoutes(Router& router) {
  Handler staticFiles = fileServer("static");
  router.handle("/static/", stripPrefix("/static/", staticFiles));
  router.handle("/libs/", stripPrefix("/libs/", fileServer("static/libs")));
  router.handle("/styles.css", staticFiles);
  router.handle("/", rootHandler());
}

}  // namespace varnodel::http
