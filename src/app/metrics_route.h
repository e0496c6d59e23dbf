#pragma once
// GET /metrics: the process's figures in the Prometheus text format.
#include "http/router.h"

namespace varnodel {

// The handler reads the answer counts of `router`, which must outlive it.
http::Handler metricsHandler(const http::Router& router);

}  // namespace varnodel
