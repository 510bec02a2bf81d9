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
using Waits = std::vector<Clock::duration>;

// Publishes the device list that lists the device `id` online.
void publish_online(Node& node, const std::string& id) {
  PeerInfo online;
  online.id = id;
  online.online = true;
  node.publish(Event::Peers{{online}});
}

// Far sooner than the pause of 20 s or more: an attempt or a wait that
// comes within this came because the pause ended early.
constexpr auto kSoonerThanThePause = 10s;

// A job for a saved device with no address fails at once; its row says when
// the next attempt comes (the pause the outbox waits), and loses that time
// when the attempt starts. The device listed online ends the pause early.
// Here the "peers" event that lists it comes right after the row that
// announces the pause, before the outbox waits: only a wait that listens
// from before the row hears it. The next attempt still keeps its distance
// from the failed one: with the outbox's clock standing still, the whole
// gap.
TEST_F(OneNode, AnInterruptedTransferSaysWhenItTriesAgain) {
  const std::string away = testing_support::test_device_id(7);
  // Set once the node runs; read by the hook only for the rows of the job.
  auto running = std::make_shared<std::weak_ptr<Node>>();
  auto told = std::make_shared<std::atomic<bool>>(false);
  testing_support::HeldWaits waits;
  NodeOptions options = testing_support::test_options(dir_.path());
  options.attempt_clock = [now = Clock::now()] { return now; };
  options.attempt_wait = waits.stand_in();
  options.published = [running, told, away](const Event& e) {
    const auto* row = std::get_if<Event::Transfer>(&e.kind);
    if (row == nullptr || row->transfer.state != TransferState::Interrupted ||
        told->exchange(true)) {
      return;
    }
    if (std::shared_ptr<Node> node = running->lock()) publish_online(*node, away);
  };
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt, std::move(options));
    CO_ASSERT_TRUE(node_ != nullptr);
    *running = node_;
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

    // The "peers" event ended the pause: what is left is the gap.
    CO_ASSERT_TRUE(
        co_await testing::wait_until([&] { return !waits.asked().empty(); }, kSoonerThanThePause));
    EXPECT_EQ(waits.asked(), Waits{kMinAttemptGap});
    waits.end_one();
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

// A node whose outbox takes its time from the test: the outbox's clock
// moves only when the test moves it, each wait for the gap before an
// attempt lasts until the test ends it, and the attempts (the rows that
// turn connecting) are counted as they are published.
class PacedOutbox : public OneNode {
 protected:
  asio::awaitable<void> start_paced(RuntimeHandle rt) {
    NodeOptions options = testing_support::test_options(dir_.path());
    options.attempt_clock = [ticks = ticks_] {
      return Clock::time_point(Clock::duration(ticks->load()));
    };
    options.attempt_wait = waits_.stand_in();
    options.published = [attempts = attempts_](const Event& e) {
      const auto* row = std::get_if<Event::Transfer>(&e.kind);
      if (row != nullptr && row->transfer.state == TransferState::Connecting) ++*attempts;
    };
    co_await start(rt, std::move(options));
  }

  void advance(Clock::duration by) { ticks_->fetch_add(by.count()); }
  int attempts() const { return attempts_->load(); }

  // A receiver of the test's own on a port of its own, saved on the node.
  struct Receiver {
    Receiver(RuntimeHandle rt, Node& node, std::uint8_t n)
        : peer(n),
          listener(rt.executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
      testing_support::save_device(
          node, peer.id(),
          testing_support::saved_device("Receiver", "127.0.0.1", listener.local_endpoint().port()));
    }
    // Takes the node's next attempt up to its offer; what went wrong, or
    // empty.
    asio::awaitable<std::string> take_offer() {
      std::optional<Hello> greeting = co_await peer.answer(listener);
      if (!greeting || greeting->kind != ConnectionKind::Transfer) co_return "no transfer came";
      auto offer = co_await peer.next(testing_support::kPatience);
      if (!offer || !std::holds_alternative<frame::Offer>(*offer)) co_return "no offer came";
      co_return "";
    }

    testing_support::RawPeer peer;
    asio::ip::tcp::acceptor listener;
  };

  // Sends `file` to `to`; the transfer id, or empty.
  asio::awaitable<std::string> send(const std::string& to, const std::string& file) {
    Request send = Request::SendFiles{to, {file}};
    auto answer = co_await handle_request(node_, std::move(send));
    const auto* started = testing_support::reply_as<Reply::Transfer>(answer);
    co_return started == nullptr ? "" : started->tid;
  }

  // Whether the next attempt has come (`attempts` is passed) or the wait
  // for its gap has been asked for (`waits` is passed), whichever first,
  // far sooner than the pause.
  asio::awaitable<bool> attempt_or_wait(int attempts_so_far, std::size_t waits_so_far) {
    co_return co_await testing::wait_until(
        [&] { return attempts() > attempts_so_far || waits_.asked().size() > waits_so_far; },
        kSoonerThanThePause);
  }

  asio::awaitable<void> cancel(const std::string& tid) {
    Request cancel = Request::CancelTransfer{tid};
    (void)co_await handle_request(node_, std::move(cancel));
  }

  std::shared_ptr<std::atomic<Clock::rep>> ticks_ =
      std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  std::shared_ptr<std::atomic<int>> attempts_ = std::make_shared<std::atomic<int>>(0);
  testing_support::HeldWaits waits_;
};

// A device that goes and comes back between two attempts: whether it ends
// the pause depends on the device's chat session, not on when the news of
// it came, or on a "peers" event that lists it online once the pause has
// begun. The receiver is the test's own; the node under test sends it a
// file, and the attempt fails as the case says, after it has lasted as
// long as the case says by the outbox's clock. A pause that ends early
// starts the next attempt at once when the failed one began kMinAttemptGap
// or more before; else the attempt waits for the rest of the gap, and only
// for it.
struct Comeback {
  const char* name;
  bool session_at_start;  // the device has a session when the attempt starts
  bool new_session;       // a newer session replaces it before the attempt fails
  bool storage_failure;   // the receiver cannot store the offer; else it goes away
  bool listed_online;     // a "peers" event lists the device online in the pause
  Clock::duration lasted;
  enum class Next { AtOnce, AfterTheGap, AfterThePause } next;
};

class OutboxComeback : public PacedOutbox {
 protected:
  // Runs `c` with the receiver `n`; what went wrong, or empty.
  asio::awaitable<std::string> run_case(RuntimeHandle rt, const Comeback& c, std::uint8_t n,
                                        const std::string& file) {
    Receiver receiver(rt, *node_, n);
    const std::string id = receiver.peer.id();
    std::vector<QueueReceiver<Frame>> sessions;
    if (c.session_at_start) sessions.push_back(testing_support::fake_session(*node_, id));

    const std::string tid = co_await send(id, file);
    if (tid.empty()) co_return "send_files refused";
    auto row_in = [tid](TransferState state) {
      return testing_support::is_kind<Event::Transfer>([tid, state](const Event::Transfer& t) {
        return t.transfer.tid == tid && t.transfer.state == state;
      });
    };
    if (std::string wrong = co_await receiver.take_offer(); !wrong.empty()) co_return wrong;
    advance(c.lasted);
    if (c.new_session) sessions.push_back(testing_support::fake_session(*node_, id));
    const int attempts_before = attempts();
    const std::size_t waits_before = waits_.asked().size();
    if (c.storage_failure) {
      Frame no_room = frame::Error{std::string(kStorageErrorCode), "no room"};
      if (!co_await receiver.peer.send(std::move(no_room))) co_return "the error did not go out";
    } else {
      receiver.peer.close();
    }
    if (!co_await testing_support::next_event(*events_, row_in(TransferState::Interrupted),
                                              testing_support::kPatience)) {
      co_return "the attempt was not interrupted";
    }
    if (c.listed_online) {
      publish_online(*node_, id);
    }

    std::string wrong;
    const Clock::duration left = kMinAttemptGap - c.lasted;
    switch (c.next) {
      case Comeback::Next::AtOnce:
        if (!co_await attempt_or_wait(attempts_before, waits_before)) {
          wrong = "the next attempt waited for its pause";
        } else if (waits_.asked().size() != waits_before) {
          wrong = "the next attempt waited for a gap";
        }
        break;
      case Comeback::Next::AfterTheGap:
        if (!co_await attempt_or_wait(attempts_before, waits_before)) {
          wrong = "the next attempt waited for its pause";
        } else if (attempts() != attempts_before) {
          wrong = "the next attempt did not keep its gap";
        } else if (waits_.asked().back() != left) {
          wrong = "the wait was not the rest of the gap";
        } else {
          // Nothing while the wait lasts; the attempt once it is over.
          co_await sleep_for(100ms);
          if (attempts() != attempts_before) wrong = "an attempt came during the wait";
          waits_.end_one();
          if (!co_await testing::wait_until([&] { return attempts() > attempts_before; })) {
            wrong = "no attempt came after the wait";
          }
        }
        break;
      case Comeback::Next::AfterThePause:
        co_await sleep_for(3s);
        if (attempts() != attempts_before || waits_.asked().size() != waits_before) {
          wrong = "the next attempt did not wait for its pause";
        }
        break;
    }
    if (wrong.empty() && c.next != Comeback::Next::AfterThePause) {
      if (auto again = co_await receiver.peer.answer(receiver.listener);
          !again || again->kind != ConnectionKind::Transfer) {
        wrong = "the next attempt did not reach the receiver";
      }
    }
    receiver.peer.close();
    co_await cancel(tid);
    co_return wrong;
  }
};

TEST_F(OutboxComeback, TheDeviceBackStartsTheNextAttemptNoSoonerThanTheGap) {
  using Next = Comeback::Next;
  const Comeback cases[] = {
      {"went away and came back with a new session", true, true, false, false, kMinAttemptGap,
       Next::AtOnce},
      {"came online during the attempt", false, true, false, false, 1min, Next::AtOnce},
      {"could not store, same session", true, false, true, false, 1min, Next::AfterThePause},
      {"could not store, new session", true, true, true, false, 1min, Next::AtOnce},
      {"listed online in the pause", false, false, false, true, kMinAttemptGap, Next::AtOnce},
      {"new session at the attempt's start", true, true, false, false, 0s, Next::AfterTheGap},
      {"new session 2 s into the attempt", false, true, false, false, 2s, Next::AfterTheGap},
      {"new session just short of the gap", true, true, true, false, kMinAttemptGap - 1ms,
       Next::AfterTheGap},
      {"listed online 1 s into the attempt", false, false, false, true, 1s, Next::AfterTheGap},
  };
  const std::filesystem::path file = std::filesystem::path(dir_.path()) / "notes.txt";
  testing_support::write_test_file(file, 10);
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start_paced(rt);
    CO_ASSERT_TRUE(node_ != nullptr);
    std::uint8_t n = 1;
    for (const Comeback& c : cases) {
      const std::string wrong = co_await run_case(rt, c, n++, file.string());
      EXPECT_EQ(wrong, "") << c.name;
    }
    co_await stop();
  });
}

// A device whose chat session comes anew at every failure, each time
// listed online, while every transfer to it fails after the offer: each
// next attempt waits for its gap from the one before, so the device gets
// one attempt per gap however fast its sessions come.
TEST_F(PacedOutbox, ADeviceWhoseSessionsComeAndGoGetsOneAttemptPerGap) {
  constexpr int kRounds = 5;
  const std::filesystem::path file = std::filesystem::path(dir_.path()) / "notes.txt";
  testing_support::write_test_file(file, 10);
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start_paced(rt);
    CO_ASSERT_TRUE(node_ != nullptr);
    Receiver receiver(rt, *node_, 1);
    const std::string id = receiver.peer.id();
    std::vector<QueueReceiver<Frame>> sessions;
    const std::string tid = co_await send(id, file.string());
    CO_ASSERT_FALSE(tid.empty());
    for (int round = 1; round <= kRounds; ++round) {
      const std::string taken = co_await receiver.take_offer();
      if (!taken.empty()) {
        ADD_FAILURE() << "round " << round << ": " << taken;
        co_return;
      }
      // Each attempt lasts a moment by the outbox's clock.
      advance(200ms);
      sessions.push_back(testing_support::fake_session(*node_, id));
      publish_online(*node_, id);
      receiver.peer.close();
      if (!co_await attempt_or_wait(round, round - 1) || attempts() != round) {
        ADD_FAILURE() << "round " << round << ": the next attempt did not wait for its gap";
        co_return;
      }
      EXPECT_EQ(waits_.asked().back(), kMinAttemptGap - 200ms) << "round " << round;
      co_await sleep_for(100ms);
      EXPECT_EQ(attempts(), round) << "round " << round << ": an attempt came during the wait";
      waits_.end_one();
    }
    const std::string last = co_await receiver.take_offer();
    EXPECT_EQ(last, "");
    EXPECT_EQ(attempts(), kRounds + 1);
    EXPECT_EQ(waits_.asked().size(), static_cast<std::size_t>(kRounds));
    co_await cancel(tid);
    co_await stop();
  });
}

}  // namespace
}  // namespace wf
