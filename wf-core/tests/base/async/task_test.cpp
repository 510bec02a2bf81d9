/*
 * Runs coroutines as tasks on a runtime and checks what a join reports when the task returns,
 * throws, is aborted or has lost its handle. Each test builds its own runtime, spawns a coroutine
 * and blocks in test::run until the result is there. Flags and notifiers live on the test's stack
 * and reach the coroutine by pointer, so a test has to see the task end before it returns.
 */
#include "async/task.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "async/notify.h"
#include "async/oneshot.h"
#include "async/race.h"
#include "async_test.h"

namespace wf {
namespace {

using std::chrono::seconds;

// Sets a flag when the frame that holds it is destroyed.
struct Unwound {
  std::atomic<bool>* flag;
  ~Unwound() { *flag = true; }
};

asio::awaitable<int> answer(int v) { co_return v; }

// The guard sits in the coroutine's frame, so the flag turns true only when that frame is torn
// down. No test notifies `never`, so a wrongly resumed task would show up as the value 1 instead
// of nullopt.
asio::awaitable<int> wait_forever(Notify* never, std::atomic<bool>* unwound) {
  Unwound guard{unwound};
  co_await never->wait();
  co_return 1;
}

TEST(Task, JoinGivesTheValue) {
  auto rt = test::make_runtime();
  auto task = rt->handle().spawn(answer(42));
  EXPECT_EQ(test::run(*rt, [&] { return task.join(); }), std::optional<int>(42));
  EXPECT_TRUE(task.is_finished());
}

TEST(Task, AbortEndsAWaitingTaskAndUnwindsIt) {
  auto rt = test::make_runtime();
  Notify never;
  std::atomic<bool> unwound{false};
  auto task = rt->handle().spawn(wait_forever(&never, &unwound));
  // The task may not have started yet. The flag checked below can only be set once the guard
  // exists, so the body must run up to its wait even then.
  task.abort_handle().abort();
  EXPECT_EQ(test::run(*rt, [&] { return task.join(); }), std::nullopt);
  EXPECT_TRUE(unwound);
}

// Asked while the task is busy, the abort takes effect at its next wait.
TEST(Task, AbortOfARunningTaskTakesEffectAtItsNextWait) {
  auto rt = test::make_runtime();
  auto busy = [](std::atomic<bool>* running, std::atomic<bool>* go, Notify* never,
                 std::atomic<bool>* unwound) -> asio::awaitable<int> {
    *running = true;
    // Spins without suspending, so the abort is asked for while the body holds a runtime thread.
    while (!*go) {
    }
    co_return co_await wait_forever(never, unwound);
  };
  std::atomic<bool> running{false}, go{false}, unwound{false};
  Notify never;
  auto task = rt->handle().spawn(busy(&running, &go, &never, &unwound));
  while (!running) {
  }
  task.abort();
  go = true;
  EXPECT_EQ(test::run(*rt, [&] { return task.join(); }), std::nullopt);
  EXPECT_TRUE(unwound);
}

TEST(Task, AbortAfterTheEndKeepsTheValue) {
  auto rt = test::make_runtime();
  auto task = rt->handle().spawn(answer(7));
  while (!task.is_finished()) std::this_thread::yield();
  task.abort();
  EXPECT_EQ(test::run(*rt, [&] { return task.join(); }), std::optional<int>(7));
}

// Abort races the task's own end: the join reports one or the other, and an
// aborted task has unwound.
TEST(Task, AbortRacingTheEnd) {
  auto rt = test::make_runtime();
  auto short_task = [](std::atomic<bool>* unwound) -> asio::awaitable<int> {
    Unwound guard{unwound};
    // Even a zero sleep suspends, which gives the abort a place to land.
    co_await sleep_for(std::chrono::microseconds(0));
    co_return 5;
  };
  for (int i = 0; i < test::kRaceRounds; ++i) {
    std::atomic<bool> unwound{false};
    auto task = rt->handle().spawn(short_task(&unwound));
    task.abort();
    auto joined = test::run(*rt, [&] { return race(task.join(), seconds(10)); });
    ASSERT_TRUE(joined.finished()) << "round " << i;
    // An aborted task gives nullopt, which value_or turns into 5, so both outcomes pass and
    // another number fails.
    EXPECT_EQ(joined.value().value_or(5), 5);
    EXPECT_TRUE(unwound);
  }
}

TEST(Task, DroppedHandleDetachesTheTask) {
  auto rt = test::make_runtime();
  auto relay = [](Notify* go, OneshotSender<int> out) -> asio::awaitable<void> {
    co_await go->wait();
    std::move(out).send(3);
  };
  Notify go;
  auto [tx, rx] = make_oneshot<int>();
  { rt->handle().spawn(relay(&go, std::move(tx))); }
  // The relay may not be waiting yet, so the notification has to be kept for its later wait.
  go.notify_one();
  EXPECT_EQ(test::run(*rt, [&] { return rx.recv(); }), std::optional<int>(3));
}

TEST(Task, JoinRethrowsWhatEscapedTheTask) {
  auto rt = test::make_runtime();
  auto failing = []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine; otherwise the throw would leave the call
    // to failing() itself.
    co_return;
  };
  auto task = rt->handle().spawn(failing());
  EXPECT_THROW(test::run(*rt, [&] { return task.join(); }), std::runtime_error);
}

}  // namespace
}  // namespace wf
