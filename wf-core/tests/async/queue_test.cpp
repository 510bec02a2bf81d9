#include "async/queue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// A recv() cancelled by a race while an item arrives must either return the
// item or leave it in the queue.
TEST(Queue, CancelledRecvNeverLosesAnItem) {
  auto rt = test::make_runtime();
  auto [tx, rx] = make_queue<int>();
  auto fire = [](QueueSender<int> tx, CancellationToken token, int i) -> asio::awaitable<void> {
    if (i % 2) token.cancel();
    tx.send(i);
    if (i % 2 == 0) token.cancel();
    co_return;
  };
  test::run(*rt, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < test::kRaceRounds; ++i) {
      CancellationToken token;
      rt->handle().spawn(fire(tx, token, i));
      auto raced = co_await race(rx.recv(), token);
      int got;
      if (raced.has_value()) {
        got = raced.value().value();
      } else {
        EXPECT_TRUE(raced.cancelled());
        auto later = co_await race(rx.recv(), seconds(10));
        if (!later.finished()) {
          ADD_FAILURE() << "round " << i << ": the item was lost";
          co_return;
        }
        got = later.value().value();
      }
      EXPECT_EQ(got, i);
    }
  });
}

}  // namespace
}  // namespace wf
