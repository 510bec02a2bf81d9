#include "async/runtime.h"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "async/blocking_pool.h"
#include "async/broadcast.h"
#include "async/notify.h"
#include "async/queue.h"
#include "async/race.h"
#include "async/semaphore.h"
#include "async_test.h"

namespace wf {
namespace {

using std::chrono::hours;

// Counts the frames destroyed, and says when its task is about to wait.
struct Unwound {
  Unwound(std::atomic<int>* counter, const QueueSender<int>& waiting) : count(counter) {
    waiting.send(0);
  }
  ~Unwound() { ++*count; }
  std::atomic<int>* count;
};

TEST(Runtime, BlockOnGivesTheValueOrRethrows) {
  auto rt = test::make_runtime(2);
  auto value = []() -> asio::awaitable<int> { co_return 9; };
  EXPECT_EQ(rt->block_on(value()), 9);
  auto failing = []() -> asio::awaitable<void> {
    throw std::logic_error("no");
    co_return;
  };
  EXPECT_THROW(rt->block_on(failing()), std::logic_error);
}

// A task handed no handle finds its runtime, whether block_on or spawn
// started it, and can start tasks there.
TEST(Runtime, ThisRuntimeIsTheOneRunningTheTask) {
  auto rt = test::make_runtime(2);
  auto seven = []() -> asio::awaitable<int> { co_return 7; };
  auto spawn_from_here = [](decltype(seven) make) -> asio::awaitable<int> {
    RuntimeHandle here = co_await current_runtime();
    std::optional<int> got = co_await here.spawn(make()).join();
    co_return got.value_or(-1);
  };
  EXPECT_EQ(rt->block_on(spawn_from_here(seven)), 7);
  auto in_spawned = [](RuntimeHandle h, asio::awaitable<int> inner) -> asio::awaitable<int> {
    std::optional<int> got = co_await h.spawn(std::move(inner)).join();
    co_return got.value_or(-1);
  };
  EXPECT_EQ(rt->block_on(in_spawned(rt->handle(), spawn_from_here(seven))), 7);
}

// Primitives that outlive the runtime hold tasks that will never wake. Their
// frames must be destroyed with the runtime, while it still exists, and not
// leaked or destroyed later with the primitives.
TEST(Runtime, DestroysTasksThatNeverEnd) {
  Notify never;
  Semaphore none(0);
  Broadcast<int> silent;
  auto [tx, rx] = make_queue<int>();
  auto [waiting_tx, waiting_rx] = make_queue<int>();
  std::atomic<int> unwound{0};
  {
    auto rt = test::make_runtime(2);
    auto on_notify = [](Notify* n, std::atomic<int>* u,
                        QueueSender<int> w) -> asio::awaitable<void> {
      Unwound g{u, w};
      co_await n->wait();
    };
    auto on_semaphore = [](Semaphore* s, std::atomic<int>* u,
                           QueueSender<int> w) -> asio::awaitable<void> {
      Unwound g{u, w};
      co_await s->acquire();
    };
    auto on_queue = [](QueueReceiver<int> receiver, std::atomic<int>* u,
                       QueueSender<int> w) -> asio::awaitable<void> {
      Unwound g{u, w};
      co_await receiver.recv();
    };
    auto on_broadcast = [](BroadcastReceiver<int> receiver, std::atomic<int>* u,
                           QueueSender<int> w) -> asio::awaitable<void> {
      Unwound g{u, w};
      co_await receiver.recv();
    };
    auto on_race = [](Notify* n, std::atomic<int>* u, QueueSender<int> w) -> asio::awaitable<void> {
      Unwound g{u, w};
      co_await race(n->wait(), hours(1));
    };
    auto on_timer = [](std::atomic<int>* u, QueueSender<int> w) -> asio::awaitable<void> {
      Unwound g{u, w};
      co_await sleep_for(hours(1));
    };
    RuntimeHandle h = rt->handle();
    h.spawn(on_notify(&never, &unwound, waiting_tx));
    h.spawn(on_semaphore(&none, &unwound, waiting_tx));
    h.spawn(on_queue(std::move(rx), &unwound, waiting_tx));
    h.spawn(on_broadcast(silent.subscribe(), &unwound, waiting_tx));
    h.spawn(on_race(&never, &unwound, waiting_tx));
    h.spawn(on_timer(&unwound, waiting_tx));
    // Each task goes on to its wait right after saying so, on a worker that
    // the runtime's destructor lets finish its turn.
    auto all_waiting = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 6; ++i) co_await waiting_rx.recv();
    };
    test::run(*rt, all_waiting);
  }
  EXPECT_EQ(unwound, 6);
  EXPECT_FALSE(tx.send(1)) << "the queue's receiver went with its task";
}

}  // namespace
}  // namespace wf
