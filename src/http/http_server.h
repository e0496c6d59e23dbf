#pragma once
// The listener: port 8010 of all interfaces, plain HTTP.
#include <functional>

#include <boost/asio/io_context.hpp>

#include "http/http_session.h"
#include "http/router.h"

namespace varnodel::http {

inline constexpr unsigned short kPort = 8010;

// Serves `router` on 0.0.0.0:8010, listening from 100 ms after the call, on
// one io thread per core, with `timeouts` on every connection. Never
// returns: a listen failure or a lasting accept failure is fatal (logger
// entry, exit status 1). `onStart`, when given, is called once with the loop
// before it runs, to start background tasks on it.
[[noreturn]] void serve(const Router& router, const std::function<void(boost::asio::io_context&)>& onStart = {},
                        Timeouts timeouts = {});

}  // namespace varnodel::http
