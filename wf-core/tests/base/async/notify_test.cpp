#include "async/notify.h"

#include <gtest/gtest.h>

#include "async/race.h"
#include "async_test.h"

namespace wf {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Notify, NotificationWithoutWaiterIsKeptForTheNextWait) {
  auto rt = test::make_runtime();
  Notify n;
  n.notify_one();
  auto first = test::run(*rt, [&] { return race(n.wait(), seconds(10)); });
  EXPECT_TRUE(first.finished());
}

TEST(Notify, SeveralNotificationsBeforeAWaitCountAsOne) {
  auto rt = test::make_runtime();
  Notify n;
  n.notify_one();
  n.notify_one();
  n.notify_one();
  test::run(*rt, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await race(n.wait(), seconds(10))).finished());
    EXPECT_TRUE((co_await race(n.wait(), milliseconds(50))).timed_out());
  });
}

TEST(Notify, WakesAWaiterParkedOnAnotherThread) {
  auto rt = test::make_runtime();
  Notify n;
  for (int i = 0; i < test::kRaceRounds; ++i) {
    auto waiter = rt->handle().spawn(n.wait());
    n.notify_one();
    auto joined = test::run(*rt, [&] { return race(waiter.join(), seconds(10)); });
    ASSERT_TRUE(joined.finished()) << "round " << i << ": the notification was lost";
  }
}

// A notification handed to a waiter whose wait is being cancelled: both
// wake-ups are queued in a chosen order on one worker before either runs.
// The notification ends with the waiter or is kept for the next wait.
TEST(Notify, NotificationHandedToACancelledWaiterIsKept) {
  struct Case {
    const char* name;
    bool cancel_first;
  };
  const Case cases[] = {{"cancel, then notify", true}, {"notify, then cancel", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = test::make_runtime(1);
    Notify n;
    CancellationToken token;
    auto waiter = rt->handle().spawn(race(n.wait(), token));
    auto cancel = [&] { token.cancel(); };
    auto notify = [&] { n.notify_one(); };
    if (c.cancel_first) {
      test::wake_in_order(*rt, cancel, notify);
    } else {
      test::wake_in_order(*rt, notify, cancel);
    }
    auto raced = test::run(*rt, [&] { return waiter.join(); });
    EXPECT_EQ(raced->has_value(), !c.cancel_first);
    auto next = test::run(*rt, [&] { return race(n.wait(), milliseconds(50)); });
    EXPECT_EQ(next.finished(), c.cancel_first) << "kept exactly when the waiter did not take it";
  }
}

// The same on several threads, at spread moments around the waiter's
// parking: the notification is never lost.
TEST(Notify, NotificationNeverLostWhenNotifyAndCancelCross) {
  auto rt = test::make_runtime();
  Notify n, parking;
  auto fire = [](Notify* park, Notify* target, CancellationToken t,
                 int round) -> asio::awaitable<void> {
    co_await park->wait();
    test::spin(round % 20 * 50);
    if (round % 2) t.cancel();
    target->notify_one();
    if (round % 2 == 0) t.cancel();
  };
  auto wait = [](Notify* park, Notify* target) -> asio::awaitable<void> {
    park->notify_one();  // nothing suspends from here to the wait
    co_await target->wait();
  };
  test::run(*rt, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < test::kRaceRounds; ++i) {
      CancellationToken token;
      rt->handle().spawn(fire(&parking, &n, token, i));
      if ((co_await race(wait(&parking, &n), token)).has_value()) continue;
      if (!(co_await race(n.wait(), seconds(10))).finished()) {
        ADD_FAILURE() << "round " << i << ": the notification was lost";
        co_return;
      }
    }
  });
}

}  // namespace
}  // namespace wf
