#include "async/broadcast.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "async_test.h"

namespace wf {
namespace {

// What a receiver read until the end of the channel.
struct Reading {
  std::vector<std::uint64_t> lag_reports;
  std::vector<int> values;
};

asio::awaitable<Reading> read_to_end(BroadcastReceiver<int>& rx) {
  Reading r;
  for (;;) {
    auto got = co_await rx.recv();
    if (got.is_closed()) break;
    if (got.lagged()) {
      r.lag_reports.push_back(got.missed());
    } else {
      r.values.push_back(got.value());
    }
  }
  co_return r;
}

// A receiver that falls behind learns exactly how many items it missed and
// goes on with the oldest one still held.
TEST(Broadcast, LaggingReceiverLearnsHowManyItMissed) {
  struct Case {
    int sent;
    std::uint64_t missed;  // 0: no lag report
  };
  const Case cases[] = {{1023, 0}, {1024, 0}, {1025, 1}, {3000, 3000 - 1024}};
  auto rt = test::make_runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    std::optional<Broadcast<int>> tx(std::in_place);
    auto rx = tx->subscribe();
    for (int i = 0; i < c.sent; ++i) tx->send(i);
    tx.reset();
    Reading r = test::run(*rt, [&] { return read_to_end(rx); });
    if (c.missed == 0) {
      EXPECT_TRUE(r.lag_reports.empty());
    } else {
      EXPECT_EQ(r.lag_reports, std::vector<std::uint64_t>{c.missed});
    }
    ASSERT_EQ(r.values.size(), std::size_t(c.sent) - c.missed);
    for (std::size_t i = 0; i < r.values.size(); ++i) {
      ASSERT_EQ(r.values[i], int(c.missed + i));
    }
  }
}

TEST(Broadcast, EveryReceiverSeesWhatWasSentAfterItSubscribed) {
  auto rt = test::make_runtime();
  std::optional<Broadcast<int>> tx(std::in_place);
  tx->send(0);  // nobody listens: dropped, not an error
  auto early = tx->subscribe();
  tx->send(1);
  auto late = tx->subscribe();
  tx->send(2);
  tx.reset();
  EXPECT_EQ(test::run(*rt, [&] { return read_to_end(early); }).values, (std::vector<int>{1, 2}));
  EXPECT_EQ(test::run(*rt, [&] { return read_to_end(late); }).values, std::vector<int>{2});
}

// Publishers on several threads and receivers reading while they publish: no
// item is lost without being counted, and each publisher's items keep their
// order.
TEST(Broadcast, ConcurrentPublishersAndReceivers) {
  constexpr int kPublishers = 3;
  constexpr int kItems = 1500;
  constexpr int kReceivers = 3;
  auto rt = test::make_runtime();
  auto publish = [](const Broadcast<int>* tx, int id) -> asio::awaitable<void> {
    for (int i = 0; i < kItems; ++i) tx->send(id * kItems + i);
    co_return;
  };
  auto read = [](BroadcastReceiver<int> rx) -> asio::awaitable<Reading> {
    co_return co_await read_to_end(rx);
  };
  std::optional<Broadcast<int>> tx(std::in_place);
  std::vector<TaskHandle<Reading>> readers;
  for (int i = 0; i < kReceivers; ++i) readers.push_back(rt->handle().spawn(read(tx->subscribe())));
  test::run(*rt, [&]() -> asio::awaitable<void> {
    std::vector<TaskHandle<void>> publishers;
    for (int id = 0; id < kPublishers; ++id) publishers.push_back(rt->handle().spawn(publish(&*tx, id)));
    for (auto& p : publishers) co_await p.join();
  });
  tx.reset();
  for (auto& reader : readers) {
    std::optional<Reading> r = test::run(*rt, [&] { return reader.join(); });
    ASSERT_TRUE(r);
    std::uint64_t missed = 0;
    for (auto n : r->lag_reports) missed += n;
    EXPECT_EQ(r->values.size() + missed, std::size_t{kPublishers * kItems});
    std::vector<int> last(kPublishers, -1);
    for (int v : r->values) {
      int id = v / kItems;
      ASSERT_GT(v, last[id]) << "publisher " << id << " out of order";
      last[id] = v;
    }
  }
}

}  // namespace
}  // namespace wf
