#include "async/queue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/notify.h"
#include "async/race.h"
#include "async_test.h"

namespace wf {
namespace {

using std::chrono::seconds;

asio::awaitable<std::vector<int>> drain(QueueReceiver<int>& rx) {
  std::vector<int> got;
  while (auto item = co_await rx.recv()) got.push_back(*item);
  co_return got;
}

// Every way a queue can end must first deliver what was queued before it.
TEST(Queue, EndsOnlyAfterDeliveringEverythingQueued) {
  enum class End { DropSenders, ReceiverCloses };
  struct Case {
    const char* name;
    int items;
    End end;
  };
  const Case cases[] = {
      {"empty, senders gone", 0, End::DropSenders},
      {"one item, senders gone", 1, End::DropSenders},
      {"many items, senders gone", 100, End::DropSenders},
      {"empty, closed", 0, End::ReceiverCloses},
      {"many items, closed", 100, End::ReceiverCloses},
  };
  auto rt = test::make_runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_queue<int>();
    std::vector<int> expected;
    {
      QueueSender<int> second = tx;  // a copy counts as a sender of its own
      for (int i = 0; i < c.items; ++i) {
        ASSERT_TRUE((i % 2 ? second : tx).send(i));
        expected.push_back(i);
      }
      if (c.end == End::ReceiverCloses) {
        rx.close();
        EXPECT_FALSE(tx.send(-1)) << "a closed queue takes no more items";
      }
    }
    if (c.end == End::DropSenders) {
      auto last = std::move(tx);
    }
    EXPECT_EQ(test::run(*rt, [&] { return drain(rx); }), expected);
  }
}

TEST(Queue, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_queue<std::string>();
  EXPECT_TRUE(tx.send("a"));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("b"));
}

// Producers on other threads send and let go while the receiver is parked:
// the receiver sees every item once, each producer's in order, then the end.
TEST(Queue, ConcurrentProducersThenEnd) {
  constexpr int kProducers = 4;
  constexpr int kItems = 200;
  auto rt = test::make_runtime();
  auto producer = [](QueueSender<int> tx, int id) -> asio::awaitable<void> {
    for (int i = 0; i < kItems; ++i) {
      tx.send(id * kItems + i);
      if (i % 16 == 0) co_await sleep_for(std::chrono::microseconds(0));
    }
  };
  for (int round = 0; round < 20; ++round) {
    auto [tx, rx] = make_queue<int>();
    for (int id = 0; id < kProducers; ++id) rt->handle().spawn(producer(tx, id));
    { auto handed_over = std::move(tx); }  // the producers hold the last ends
    std::vector<int> got = test::run(*rt, [&] { return drain(rx); });
    ASSERT_EQ(got.size(), std::size_t{kProducers * kItems});
    std::vector<int> next(kProducers, 0);
    for (int v : got) {
      int id = v / kItems;
      ASSERT_EQ(v % kItems, next[id]++) << "producer " << id << " out of order";
    }
  }
}

// A receiver woken for an item while its race is being cancelled: both
// wake-ups are queued in a chosen order on one worker before either runs.
// The item is returned by the race or stays for the next recv().
TEST(Queue, ItemForACancelledReceiverStaysQueued) {
  struct Case {
    const char* name;
    bool cancel_first;
  };
  const Case cases[] = {{"cancel, then send", true}, {"send, then cancel", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = test::make_runtime(1);
    auto [tx, rx] = make_queue<int>();
    CancellationToken token;
    auto waiter = rt->handle().spawn(race(rx.recv(), token));
    auto cancel = [&] { token.cancel(); };
    auto send = [&] { tx.send(1); };
    if (c.cancel_first) {
      test::wake_in_order(*rt, cancel, send);
    } else {
      test::wake_in_order(*rt, send, cancel);
    }
    auto raced = test::run(*rt, [&] { return waiter.join(); });
    EXPECT_EQ(raced->has_value(), !c.cancel_first);
    { auto last = std::move(tx); }
    std::vector<int> rest = test::run(*rt, [&] { return drain(rx); });
    EXPECT_EQ(rest.size(), c.cancel_first ? 1u : 0u);
  }
}

// The same on several threads, at spread moments around the receiver's
// parking: every item is received once.
TEST(Queue, CancelledRecvNeverLosesAnItem) {
  auto rt = test::make_runtime();
  auto [tx, rx] = make_queue<int>();
  Notify parking;
  auto fire = [](Notify* park, QueueSender<int> sender, CancellationToken t,
                 int round) -> asio::awaitable<void> {
    co_await park->wait();
    test::spin(round % 20 * 50);
    if (round % 2) t.cancel();
    sender.send(round);
    if (round % 2 == 0) t.cancel();
  };
  auto recv = [](Notify* park,
                 QueueReceiver<int>* receiver) -> asio::awaitable<std::optional<int>> {
    park->notify_one();  // nothing suspends from here to the wait
    co_return co_await receiver->recv();
  };
  test::run(*rt, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < test::kRaceRounds; ++i) {
      CancellationToken token;
      rt->handle().spawn(fire(&parking, tx, token, i));
      auto raced = co_await race(recv(&parking, &rx), token);
      std::optional<int> got;
      if (raced.has_value()) {
        got = raced.value();
      } else {
        auto later = co_await race(rx.recv(), seconds(10));
        if (!later.finished()) {
          ADD_FAILURE() << "round " << i << ": the item was lost";
          co_return;
        }
        got = later.value();
      }
      EXPECT_EQ(got, std::optional<int>(i));
    }
  });
}

}  // namespace
}  // namespace wf
