#pragma once
// Running a read endpoint's database work: on the read pool when there is
// one, and ended as soon as the client goes away (or a time limit passes), so
// that an abandoned request stops holding a connection.
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "core/http_types.h"
#include "storage/database.h"

namespace varnodel::query {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, storage::Conn&>> readJob(
    http::Context& ctx, F fn, std::optional<storage::CancelToken::Clock::duration> limit = std::nullopt) {
  auto token = limit ? std::make_shared<storage::CancelToken>(*limit) : std::make_shared<storage::CancelToken>();
  ctx.onClientGone([token] { token->cancel(); });
  const std::shared_ptr<storage::Database> handle = storage::readDb();
  // Pointers only: the closure is written inside co_await (see Database::run).
  const std::shared_ptr<storage::CancelToken>* tok = &token;
  F* job = &fn;
  co_return co_await handle->run([tok, job](storage::Conn& conn) {
    struct Scope {
      storage::Conn& c;
      ~Scope() { c.setCancel(nullptr); }
    } scope{conn};
    conn.setCancel(*tok);
    return (*job)(conn);
  });
}

}  // namespace varnodel::query
