#include "async/broadcast.h"

#include <memory>
#include <optional>
#include <string>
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

using Item = std::shared_ptr<const std::string>;

// An item of `n` bytes, and a watch on whether anything still holds it.
std::pair<Item, std::weak_ptr<const std::string>> item_of(std::size_t n) {
  auto item = std::make_shared<const std::string>(n, 'x');
  return {item, item};
}

std::size_t weigh(const Item& item) { return item->size(); }

// An item is let go as soon as every receiver has read it or gone, not
// when 1024 later items push it out.
TEST(Broadcast, AnItemEveryReceiverHasReadIsLetGo) {
  auto rt = test::make_runtime();
  Broadcast<Item> tx;
  std::optional<BroadcastReceiver<Item>> reader(tx.subscribe());
  std::optional<BroadcastReceiver<Item>> idle(tx.subscribe());
  auto [first, first_held] = item_of(10);
  tx.send(std::move(first));
  auto [second, second_held] = item_of(10);
  tx.send(std::move(second));
  EXPECT_EQ(test::run(*rt, [&] { return reader->recv(); }).value()->size(), 10u);
  EXPECT_FALSE(first_held.expired());  // the idle receiver has yet to read it
  EXPECT_EQ(test::run(*rt, [&] { return idle->recv(); }).value()->size(), 10u);
  EXPECT_TRUE(first_held.expired());
  idle.reset();
  EXPECT_FALSE(second_held.expired());  // the reader has yet to read it
  reader.reset();
  EXPECT_TRUE(second_held.expired());
}

// With a bound in bytes, a receiver that does not read holds no more than
// the bound (and always the newest item): the oldest go, and it learns how
// many it missed.
TEST(Broadcast, AReceiverThatDoesNotReadHoldsAtMostTheBytesBound) {
  auto rt = test::make_runtime();
  auto tx = std::make_unique<Broadcast<Item>>(1024, 100, weigh);
  auto rx = tx->subscribe();
  std::vector<std::weak_ptr<const std::string>> held;
  for (int i = 0; i < 10; ++i) {
    auto [item, watch] = item_of(30);
    tx->send(std::move(item));
    held.push_back(watch);
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(held[i].expired(), i < 7) << i;
  auto [big, big_held] = item_of(500);
  tx->send(std::move(big));
  EXPECT_FALSE(big_held.expired());
  for (const auto& watch : held) EXPECT_TRUE(watch.expired());
  tx.reset();

  auto got = test::run(*rt, [&] { return rx.recv(); });
  EXPECT_EQ(got.missed(), 10u);
  got = test::run(*rt, [&] { return rx.recv(); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got.value()->size(), 500u);
  EXPECT_TRUE(test::run(*rt, [&] { return rx.recv(); }).is_closed());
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
    for (int id = 0; id < kPublishers; ++id)
      publishers.push_back(rt->handle().spawn(publish(&*tx, id)));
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
