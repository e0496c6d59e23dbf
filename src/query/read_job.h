#pragma once
// Running a read endpoint's database work: on the read pool when there is
// one, and ended as soon as the client goes away (or a time limit passes), so
// that an abandoned request stops holding a connection.
#include <chrono>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "http/http_types.h"
#include "storage/database.h"

namespace varnodel::query {

namespace detail {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, storage::Conn&>> runCancellable(
    std::shared_ptr<storage::Database> handle, std::shared_ptr<storage::CancelToken> token, F fn) {
  // Pointers only (Database::run says why).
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

inline std::shared_ptr<storage::CancelToken> tokenFor(http::Context& ctx,
                                                      std::optional<storage::CancelToken::Clock::duration> limit) {
  auto token = limit ? std::make_shared<storage::CancelToken>(*limit) : std::make_shared<storage::CancelToken>();
  ctx.onClientGone([token] { token->cancel(); });
  return token;
}

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, storage::Conn&>> readJob(
    http::Context& ctx, F fn, std::optional<storage::CancelToken::Clock::duration> limit = std::nullopt) {
  auto token = detail::tokenFor(ctx, limit);
  co_return co_await detail::runCancellable(storage::readDb(), std::move(token), std::move(fn));
}

// Two jobs at once, each on a connection of its own (when the pool has two),
// ended together: for a request whose reads split into independent halves.
template <class F, class G>
boost::asio::awaitable<std::tuple<std::invoke_result_t<F&, storage::Conn&>, std::invoke_result_t<G&, storage::Conn&>>>
readJobsSideBySide(http::Context& ctx, F f, G g) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto token = detail::tokenFor(ctx, std::nullopt);
  const std::shared_ptr<storage::Database> handle = storage::readDb();
  auto first = detail::runCancellable(handle, token, std::move(f));
  auto second = detail::runCancellable(handle, token, std::move(g));
  co_return co_await (std::move(first) && std::move(second));
}

}  // namespace varnodel::query
