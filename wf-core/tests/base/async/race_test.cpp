#include "async/race.h"

#include <atomic>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/notify.h"
#include "async_test.h"
#include "util/result.h"

namespace wf {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Unwound {
  std::atomic<bool>* flag;
  ~Unwound() { *flag = true; }
};

// Gives 7 once `gate` is notified; notes its own end in `ended`.
asio::awaitable<int> gated(Notify* gate, std::atomic<bool>* ended) {
  Unwound guard{ended};
  co_await gate->wait();
  co_return 7;
}

asio::awaitable<void> cancel_later(CancellationToken token) {
  co_await sleep_for(milliseconds(5));
  token.cancel();
}

TEST(Race, WhicheverComesFirst) {
  enum class Token { None, CancelledBefore, CancelledWhileWaiting };
  struct Case {
    const char* name;
    bool op_ready;
    Token token;
    std::optional<milliseconds> timeout;
    RaceEnd expected;
  };
  const Case cases[] = {
      {"operation first", true, Token::None, seconds(10), RaceEnd::Finished},
      {"operation before token", true, Token::CancelledWhileWaiting, std::nullopt,
       RaceEnd::Finished},
      {"deadline", false, Token::None, milliseconds(10), RaceEnd::TimedOut},
      {"token already cancelled", false, Token::CancelledBefore, seconds(10), RaceEnd::Cancelled},
      {"token cancelled while waiting", false, Token::CancelledWhileWaiting, std::nullopt,
       RaceEnd::Cancelled},
  };
  auto rt = test::make_runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notify gate;
    if (c.op_ready) gate.notify_one();
    std::atomic<bool> ended{false};
    CancellationToken token;
    if (c.token == Token::CancelledBefore) token.cancel();
    if (c.token == Token::CancelledWhileWaiting) rt->handle().spawn(cancel_later(token));
    Raced<int> r = test::run(*rt, [&]() -> asio::awaitable<Raced<int>> {
      if (c.token == Token::None) co_return co_await race(gated(&gate, &ended), *c.timeout);
      if (!c.timeout) co_return co_await race(gated(&gate, &ended), token);
      co_return co_await race(gated(&gate, &ended), token, Clock::now() + *c.timeout);
    });
    EXPECT_EQ(r.end(), c.expected);
    EXPECT_EQ(r.has_value(), c.expected == RaceEnd::Finished);
    if (r.has_value()) {
      EXPECT_EQ(r.value(), 7);
    }
    EXPECT_TRUE(ended) << "the operation must be over when the race returns";
  }
}

// Succeeds after `wait`, deaf to the race's request to stop: its success
// comes after the deadline has asked it to stop.
asio::awaitable<Status> deaf(milliseconds wait) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return Status();
}

asio::awaitable<Status> fails_when_cancelled(Notify* never) {
  co_await never->wait();
  co_return Status();
}

// within(): an operation that succeeds as the deadline passes did its work
// and counts; one that was stopped by the deadline gives nothing.
TEST(Within, SuccessAtTheDeadlineCounts) {
  auto rt = test::make_runtime();
  auto late = test::run(
      *rt, [&] { return within(deaf(milliseconds(20)), Clock::now() + milliseconds(1)); });
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->ok());
  Notify never;
  auto stopped = test::run(
      *rt, [&] { return within(fails_when_cancelled(&never), Clock::now() + milliseconds(1)); });
  EXPECT_FALSE(stopped.has_value());
}

TEST(Race, RethrowsWhatTheOperationThrew) {
  auto rt = test::make_runtime();
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  };
  EXPECT_THROW(test::run(*rt, [&] { return race(failing(), seconds(10)); }), std::runtime_error);
}

// Aborting a task that waits in a race cancels the raced operation too, and
// the race does not return before that operation has ended.
TEST(Race, AbortOfTheCallerCancelsTheOperation) {
  auto rt = test::make_runtime();
  auto racer = [](Notify* entered, Notify* never, std::atomic<bool>* op_ended,
                  std::atomic<bool>* op_ended_first,
                  std::atomic<bool>* racer_ended) -> asio::awaitable<void> {
    Unwound guard{racer_ended};
    // Nothing suspends between this and the race's start, so an abort can
    // only reach the task inside the race.
    entered->notify_one();
    try {
      co_await race(gated(never, op_ended), seconds(100));
    } catch (...) {
      *op_ended_first = op_ended->load();
      throw;
    }
  };
  Notify entered, never;
  std::atomic<bool> op_ended{false}, op_ended_first{false}, racer_ended{false};
  auto task = rt->handle().spawn(racer(&entered, &never, &op_ended, &op_ended_first, &racer_ended));
  test::run(*rt, [&] { return entered.wait(); });
  task.abort();
  EXPECT_FALSE(test::run(*rt, [&] { return task.join(); }));
  EXPECT_TRUE(op_ended_first);
  EXPECT_TRUE(racer_ended);
}

TEST(Race, VoidOperation) {
  auto rt = test::make_runtime();
  Raced<void> r = test::run(*rt, [&] { return race(sleep_for(milliseconds(1)), seconds(10)); });
  EXPECT_TRUE(r.finished());
  EXPECT_TRUE(r.has_value());
}

}  // namespace
}  // namespace wf
