// The pauses of the outbox between attempts of a job, and the time of the
// next attempt that an interrupted transfer's row carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "node/node_fixture.h"
#include "node/outbox.h"
#include "node/requests.h"
#include "transfer/transfer_fixture.h"

namespace wf {
namespace {

using namespace std::chrono_literals;

TEST(OutboxRetry, PausesGrowToFiveMinutes) {
  const std::chrono::seconds expected[] = {20s, 40s, 80s, 160s, 300s, 300s, 300s};
  for (std::uint32_t n = 1; n <= 7; ++n) EXPECT_EQ(retry_delay(n), expected[n - 1]) << n;
}

// Jobs that failed together (a full disk, a receiver that went away) must
// not all try again at the same moment: each pause has a random part of up
// to half the pause on top.
TEST(OutboxRetry, EachPauseHasARandomPartOnTop) {
  for (std::uint32_t n = 1; n <= 6; ++n) {
    const auto base = std::chrono::duration_cast<std::chrono::milliseconds>(retry_delay(n));
    std::set<std::chrono::milliseconds> drawn;
    for (int i = 0; i < 200; ++i) {
      const std::chrono::milliseconds d = spread_retry_delay(n);
      EXPECT_GE(d, base);
      EXPECT_LE(d, base + base / 2);
      drawn.insert(d);
    }
    // 200 draws from thousands of values: spread over most of the range.
    EXPECT_GT(drawn.size(), 150u) << n;
    EXPECT_GT(*drawn.rbegin() - *drawn.begin(), base / 4) << n;
  }
}

using testing_support::OneNode;

// A job for a saved device with no address fails at once; its row says when
// the next attempt comes (the pause the outbox waits), and loses that time
// when the attempt starts. The device coming online starts it early.
TEST_F(OneNode, AnInterruptedTransferSaysWhenItTriesAgain) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_ != nullptr);
    const std::string away = testing_support::test_device_id(7);
    testing_support::save_device(*node_, away, testing_support::saved_device("Away"));
    const std::filesystem::path file = std::filesystem::path(dir_.path()) / "notes.txt";
    testing_support::write_test_file(file, 10);

    auto interrupted = [](const Event::Transfer& t) {
      return t.transfer.state == TransferState::Interrupted;
    };
    const std::int64_t before = now_millis();
    Request send = Request::SendFiles{away, {file.string()}};
    auto answer = co_await handle_request(node_, std::move(send));
    CO_ASSERT_TRUE(testing_support::reply_as<Reply::Transfer>(answer) != nullptr);
    auto first = co_await testing_support::next_event(
        *events_, testing_support::is_kind<Event::Transfer>(interrupted));
    const std::int64_t after = now_millis();
    CO_ASSERT_TRUE(first.has_value());
    const TransferSnapshot& row = std::get<Event::Transfer>(first->kind).transfer;
    EXPECT_EQ(row.error, std::optional<std::string>("Away is not reachable right now"));
    CO_ASSERT_TRUE(row.retry_at.has_value());
    EXPECT_GE(*row.retry_at, before + 20'000);
    EXPECT_LE(*row.retry_at, after + 30'000);
    // The snapshot carries it too.
    const std::vector<TransferSnapshot> listed = transfer_views(*node_);
    CO_ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].retry_at, row.retry_at);

    PeerInfo online;
    online.id = away;
    online.online = true;
    node_->publish(Event::Peers{{online}});
    auto connecting = co_await testing_support::next_event(
        *events_, testing_support::is_kind<Event::Transfer>([](const Event::Transfer& t) {
          return t.transfer.state == TransferState::Connecting;
        }));
    CO_ASSERT_TRUE(connecting.has_value());
    EXPECT_FALSE(std::get<Event::Transfer>(connecting->kind).transfer.retry_at.has_value());
    const std::int64_t again_before = now_millis();
    auto second = co_await testing_support::next_event(
        *events_, testing_support::is_kind<Event::Transfer>(interrupted));
    const std::int64_t again_after = now_millis();
    CO_ASSERT_TRUE(second.has_value());
    const std::optional<std::int64_t> next =
        std::get<Event::Transfer>(second->kind).transfer.retry_at;
    CO_ASSERT_TRUE(next.has_value());
    EXPECT_GE(*next, again_before + 40'000);
    EXPECT_LE(*next, again_after + 60'000);
    co_await stop();
  });
}

}  // namespace
}  // namespace wf
