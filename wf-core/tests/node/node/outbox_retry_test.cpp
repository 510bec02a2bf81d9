// The pauses of the outbox between attempts of a job, and the time of the
// next attempt that an interrupted transfer's row carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "node/node_fixture.h"
#include "node/outbox.h"
#include "node/raw_peer.h"
#include "node/requests.h"
#include "secure/frame.h"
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

    // The device comes online: a session, and the device list that tells
    // of it.
    QueueReceiver<Frame> session = testing_support::fake_session(*node_, away);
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

// A device that goes and comes back between two attempts: whether the next
// attempt starts at once depends on the device's chat session, not on when
// the news of it came. The receiver is the test's own; the node under test
// sends it a file, and the attempt fails as the case says. No "peers" event
// is published in any case: a new session that came before the pause began
// is met all the same.
struct Comeback {
  const char* name;
  bool session_at_start;  // the device has a session when the attempt starts
  bool new_session;       // a newer session replaces it before the attempt fails
  bool storage_failure;   // the receiver cannot store the offer; else it goes away
  bool at_once;           // the next attempt starts without the pause
};

class OutboxComeback : public OneNode {
 protected:
  // Runs `c` with the receiver `n`; what went wrong, or empty.
  asio::awaitable<std::string> run_case(RuntimeHandle rt, const Comeback& c, std::uint8_t n,
                                        const std::string& file) {
    testing_support::RawPeer receiver(n);
    const std::string id = receiver.id();
    asio::ip::tcp::acceptor listener(rt.executor(),
                                     asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    testing_support::save_device(
        *node_, id,
        testing_support::saved_device("Receiver", "127.0.0.1", listener.local_endpoint().port()));
    std::vector<QueueReceiver<Frame>> sessions;
    if (c.session_at_start) sessions.push_back(testing_support::fake_session(*node_, id));

    Request send = Request::SendFiles{id, {file}};
    auto answer = co_await handle_request(node_, std::move(send));
    const auto* started = testing_support::reply_as<Reply::Transfer>(answer);
    if (started == nullptr) co_return "send_files: " + testing_support::error_of(answer);
    const std::string tid = started->tid;
    auto row_in = [tid](TransferState state) {
      return testing_support::is_kind<Event::Transfer>([tid, state](const Event::Transfer& t) {
        return t.transfer.tid == tid && t.transfer.state == state;
      });
    };

    std::optional<Hello> greeting = co_await receiver.answer(listener);
    if (!greeting || greeting->kind != ConnectionKind::Transfer) co_return "no transfer came";
    auto offer = co_await receiver.next(testing_support::kPatience);
    if (!offer || !std::holds_alternative<frame::Offer>(*offer)) co_return "no offer came";
    if (c.new_session) sessions.push_back(testing_support::fake_session(*node_, id));
    if (c.storage_failure) {
      Frame no_room = frame::Error{std::string(kStorageErrorCode), "no room"};
      if (!co_await receiver.send(std::move(no_room))) co_return "the error did not go out";
    } else {
      receiver.close();
    }
    if (!co_await testing_support::next_event(*events_, row_in(TransferState::Interrupted),
                                              testing_support::kPatience)) {
      co_return "the attempt was not interrupted";
    }

    std::string wrong;
    if (c.at_once) {
      // Far sooner than the pause of 20 s or more.
      if (!co_await testing_support::next_event(*events_, row_in(TransferState::Connecting), 15s)) {
        wrong = "the next attempt waited for its pause";
      } else if (auto again = co_await receiver.answer(listener);
                 !again || again->kind != ConnectionKind::Transfer) {
        wrong = "the next attempt did not reach the receiver";
      }
    } else if (co_await testing_support::next_event(*events_, row_in(TransferState::Connecting),
                                                    3s)) {
      wrong = "the next attempt did not wait for its pause";
    }
    receiver.close();
    Request cancel = Request::CancelTransfer{tid};
    (void)co_await handle_request(node_, std::move(cancel));
    co_return wrong;
  }
};

TEST_F(OutboxComeback, AnAttemptAfterTheDeviceCameBackStartsAtOnce) {
  const Comeback cases[] = {
      {"went away and came back with a new session", true, true, false, true},
      {"came online during the attempt", false, true, false, true},
      {"could not store, same session", true, false, true, false},
      {"could not store, new session", true, true, true, true},
  };
  const std::filesystem::path file = std::filesystem::path(dir_.path()) / "notes.txt";
  testing_support::write_test_file(file, 10);
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_ != nullptr);
    std::uint8_t n = 1;
    for (const Comeback& c : cases) {
      const std::string wrong = co_await run_case(rt, c, n++, file.string());
      EXPECT_EQ(wrong, "") << c.name;
    }
    co_await stop();
  });
}

}  // namespace
}  // namespace wf
