#include "async/semaphore.h"

#include <atomic>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "async/notify.h"
#include "async/queue.h"
#include "async/race.h"
#include "async_test.h"

namespace wf {
namespace {

using std::chrono::seconds;

// One worker thread makes the order in which waiters park the order in which
// they are spawned.
TEST(Semaphore, PermitsGoToWaitersInTheOrderTheyBeganToWait) {
  auto rt = test::make_runtime(1);
  Semaphore sem(1);
  auto waiter = [](Semaphore* semaphore, QueueSender<int> order, int id) -> asio::awaitable<void> {
    order.send(-1);  // about to wait: parks before the spawner runs again
    SemaphorePermit permit = co_await semaphore->acquire();
    order.send(id);
  };
  auto [tx, rx] = make_queue<int>();
  std::vector<int> served = test::run(*rt, [&]() -> asio::awaitable<std::vector<int>> {
    SemaphorePermit held = co_await sem.acquire();
    for (int id = 0; id < 5; ++id) {
      rt->handle().spawn(waiter(&sem, tx, id));
      co_await rx.recv();
    }
    { auto last = std::move(tx); }
    held.release();
    std::vector<int> order;
    while (auto id = co_await rx.recv()) order.push_back(*id);
    co_return order;
  });
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, CancelledWaiterLetsTheNextOneThrough) {
  auto rt = test::make_runtime();
  Semaphore sem(1);
  test::run(*rt, [&]() -> asio::awaitable<void> {
    SemaphorePermit held = co_await sem.acquire();
    CancellationToken token;
    token.cancel();
    auto cancelled = co_await race(sem.acquire(), token);
    EXPECT_TRUE(cancelled.cancelled());
    EXPECT_FALSE(cancelled.has_value());
    auto next = rt->handle().spawn(sem.acquire());
    held.release();
    auto joined = co_await race(next.join(), seconds(10));
    EXPECT_TRUE(joined.finished());
  });
  EXPECT_EQ(sem.available(), 1u);
}

// A permit handed to a waiter that is being cancelled at the same moment:
// both wake-ups are queued in a chosen order on one worker before either
// runs. The permit ends with the waiter or back in the semaphore.
TEST(Semaphore, PermitHandedOverAsItsWaiterIsCancelled) {
  enum class Cancel { ByRace, ByAbort };
  struct Case {
    const char* name;
    Cancel how;
    bool cancel_first;
    bool waiter_keeps_it;
  };
  const Case cases[] = {
      {"race: cancel, then hand over", Cancel::ByRace, true, false},
      {"race: hand over, then cancel", Cancel::ByRace, false, true},
      {"abort, then hand over", Cancel::ByAbort, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = test::make_runtime(1);
    Semaphore sem(1);
    SemaphorePermit held = rt->block_on(sem.acquire());
    CancellationToken token;
    std::optional<TaskHandle<Raced<SemaphorePermit>>> racer;
    std::optional<TaskHandle<SemaphorePermit>> waiter;
    if (c.how == Cancel::ByRace) {
      racer = rt->handle().spawn(race(sem.acquire(), token));
    } else {
      waiter = rt->handle().spawn(sem.acquire());
    }
    auto cancel = [&] {
      if (racer) {
        token.cancel();
      } else {
        waiter->abort();
      }
    };
    auto hand_over = [&] { held.release(); };
    if (c.cancel_first) {
      test::wake_in_order(*rt, cancel, hand_over);
    } else {
      test::wake_in_order(*rt, hand_over, cancel);
    }
    if (racer) {
      auto result = test::run(*rt, [&] { return racer->join(); });
      EXPECT_EQ(result->has_value(), c.waiter_keeps_it);
      EXPECT_EQ(result->finished(), c.waiter_keeps_it);
    } else {
      EXPECT_FALSE(test::run(*rt, [&] { return waiter->join(); }));
    }
    EXPECT_EQ(sem.available(), 1u) << "the permit was lost";
  }
}

// The same race on several threads: the permit's release and the token's
// cancellation cross at spread moments around the waiter's parking. Whatever
// the order, the permit is never lost.
TEST(Semaphore, PermitNeverLostWhenReleaseAndCancelCross) {
  auto rt = test::make_runtime();
  Semaphore sem(1);
  Notify parking;
  auto fire = [](Notify* park, SemaphorePermit p, CancellationToken t,
                 int round) -> asio::awaitable<void> {
    co_await park->wait();
    test::spin(round % 20 * 50);
    if (round % 2) t.cancel();
    p.release();
    if (round % 2 == 0) t.cancel();
  };
  auto acquire = [](Notify* park, Semaphore* semaphore) -> asio::awaitable<SemaphorePermit> {
    park->notify_one();  // nothing suspends from here to the wait
    co_return co_await semaphore->acquire();
  };
  test::run(*rt, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < test::kRaceRounds; ++i) {
      CancellationToken token;
      rt->handle().spawn(fire(&parking, co_await sem.acquire(), token, i));
      (void)co_await race(acquire(&parking, &sem), token);
      // The permit the race won went back when the result was dropped; one
      // it lost may still be on its way from the releasing task.
      auto again = co_await race(sem.acquire(), seconds(10));
      if (!again.finished()) {
        ADD_FAILURE() << "round " << i << ": the permit was lost";
        co_return;
      }
    }
  });
  EXPECT_EQ(sem.available(), 1u);
}

// Many tasks take and give back permits: never more holders than permits,
// and every permit back at the end.
TEST(Semaphore, NeverMoreHoldersThanPermits) {
  constexpr int kPermits = 3;
  auto rt = test::make_runtime();
  Semaphore sem(kPermits);
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  auto worker = [](Semaphore* semaphore, std::atomic<int>* holding,
                   std::atomic<int>* highest) -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      SemaphorePermit p = co_await semaphore->acquire();
      int now = ++*holding;
      int seen = highest->load();
      while (now > seen && !highest->compare_exchange_weak(seen, now)) {
      }
      co_await sleep_for(std::chrono::microseconds(0));
      --*holding;
    }
  };
  test::run(*rt, [&]() -> asio::awaitable<void> {
    std::vector<TaskHandle<void>> tasks;
    for (int t = 0; t < 20; ++t) tasks.push_back(rt->handle().spawn(worker(&sem, &holders, &most)));
    for (auto& t : tasks) co_await t.join();
  });
  EXPECT_LE(most.load(), kPermits);
  EXPECT_EQ(sem.available(), std::size_t{kPermits});
}

}  // namespace
}  // namespace wf
