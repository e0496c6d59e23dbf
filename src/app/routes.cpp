#include "app/startup.h"
#include "core/http_server.h"
#include "core/router.h"
#include "core/root_handler.h"

namespace varnodel {

void wsServe() {
  static http::Router router;
  registerCoreRoutes(router);
  http::serve(router);
}

}  // namespace varnodel
