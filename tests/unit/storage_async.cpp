// Handing database work from coroutines to the database threads and back.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/database.h"

namespace varnodel::storage {
namespace {

namespace asio = boost::asio;

// Runs `body` as a coroutine on a fresh io_context driven by this thread and
// fails the test on an exception that escapes it.
template <class Body>
void runCoroutine(Body body) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, body(io), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Counts rows of a recursive sequence: slow enough to be seen from outside.
constexpr const char* kSlow =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) SELECT count(*) FROM c";

TEST(DatabaseRun, ResumesOnTheCallersThreadWhileTheIoThreadStaysFree) {
  auto d = Database::openSQLite("");
  const auto ioThread = std::this_thread::get_id();
  std::thread::id jobThread;
  std::atomic<int> ticks{0};
  std::atomic<bool> done{false};
  runCoroutine([&](asio::io_context& io) -> asio::awaitable<void> {
    // A timer on the same io thread keeps firing while the statement runs.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor);
          while (!done) {
            t.expires_after(std::chrono::milliseconds(1));
            co_await t.async_wait(asio::use_awaitable);
            ++ticks;
          }
        },
        asio::detached);
    int64_t n = co_await d->run([&](Conn& c) {
      jobThread = std::this_thread::get_id();
      int64_t v = c.queryRow(kSlow, {}, [](Rows& r) { return r.int64(0); });
      // The statement has finished, yet the io thread was never held up.
      EXPECT_GT(ticks, 0);
      return v;
    });
    done = true;
    EXPECT_EQ(n, 3000000);
    EXPECT_EQ(std::this_thread::get_id(), ioThread);
  });
  EXPECT_NE(jobThread, ioThread);
  EXPECT_NE(jobThread, std::thread::id());
}

// A result type without a default constructor comes back intact.
struct Pair {
  Pair(int64_t a, std::string b) : a(a), b(std::move(b)) {}
  int64_t a;
  std::string b;
};

TEST(DatabaseRun, ReturnsValuesAndPassesExceptionsWithTheirType) {
  auto d = Database::openSQLite("");
  runCoroutine([&](asio::io_context&) -> asio::awaitable<void> {
    Pair p = co_await d->run([](Conn& c) {
      return c.queryRow("SELECT 4, 'four'", {}, [](Rows& r) { return Pair(r.int64(0), r.text(1)); });
    });
    EXPECT_EQ(p.a, 4);
    EXPECT_EQ(p.b, "four");

    co_await d->run([](Conn& c) { c.exec("CREATE TABLE t (v INTEGER)"); });

    bool noRow = false;
    try {
      co_await d->run([](Conn& c) { return c.queryRow("SELECT v FROM t", {}, [](Rows& r) { return r.int64(0); }); });
    } catch (const NoRowsError& e) {
      noRow = std::string(e.what()) == "sql: no rows in result set";
    }
    EXPECT_TRUE(noRow);

    std::string message;
    try {
      co_await d->run([](Conn&) -> int { throw std::logic_error("from the job"); });
    } catch (const std::logic_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "from the job");
  });
}

TEST(DatabaseRun, QueuedJobsRunFirstInFirstOut) {
  auto d = Database::openSQLite("");
  std::mutex mu;
  std::vector<int> order;
  runCoroutine([&](asio::io_context& io) -> asio::awaitable<void> {
    // The first job holds the only connection while the others queue up.
    for (int i = 0; i < 20; ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            co_await d->run([&, i](Conn& c) {
              if (i == 0) c.queryRow(kSlow, {}, [](Rows& r) { return r.int64(0); });
              std::lock_guard lock(mu);
              order.push_back(i);
            });
          },
          asio::detached);
    }
    co_return;
  });
  std::vector<int> want(20);
  for (int i = 0; i < 20; ++i) want[i] = i;
  EXPECT_EQ(order, want);
}

TEST(DatabaseRunSync, RefusesToNestInsideAJob) {
  auto d = Database::openSQLite("");
  EXPECT_THROW(d->runSync([&](Conn&) { d->runSync([](Conn&) {}); }), DbError);
  // The refused call left the pool usable.
  EXPECT_EQ(d->runSync([](Conn& c) { return c.queryRow("SELECT 1", {}, [](Rows& r) { return r.int64(0); }); }), 1);
  EXPECT_EQ(d->openConnections(), 1u);
  EXPECT_EQ(d->idleConnections(), 1u);
}

}  // namespace
}  // namespace varnodel::storage
