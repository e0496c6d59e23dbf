#pragma once
// The browser front end's routes: the root page and the static files.
#include "http/router.h"

namespace varnodel::http {

// "/" serves static/index.html; every other path that no route takes is 404.
Handler rootHandler();

// "/static/", "/libs/", "/styles.css" and "/" (paths relative to the working
// directory).
void registerCoreRoutes(Router& router);

}  // namespace varnodel::http
