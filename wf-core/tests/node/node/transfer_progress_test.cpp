// The transfer table's rows: the rate window and the publication of
// progress reports.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "node/transfers.h"
#include "node_fixture.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
using testing_support::OneNode;

TEST(RateWindow, KeepsThreeSecondsAndNeedsAFifthOfASecond) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    std::vector<Clock::duration> at;  // one report of 1000 bytes each
    std::uint64_t rate;               // after the last
  };
  const std::vector<Case> cases = {
      {{0ms}, 0},                     // the first report: window 0
      {{0ms, 150ms}, 0},              // below 0.2 s
      {{0ms, 1000ms, 4100ms}, 0},     // a pause over 3 s leaves only itself
      {{0ms, 1000ms, 2000ms}, 1500},  // 3000 bytes over 2 s
  };
  for (const Case& c : cases) {
    RateWindow w;
    std::uint64_t rate = 0;
    for (Clock::duration d : c.at) rate = w.add(t0 + d, 1000);
    EXPECT_EQ(rate, c.rate) << c.at.size() << " reports";
  }

  // Reports every 0.1 s from 0 to 3.0 s: the first is exactly 3 s old at
  // the last and stays; at 3.05 s it is gone.
  RateWindow w;
  std::uint64_t rate = 0;
  for (int i = 0; i <= 30; ++i) rate = w.add(t0 + i * 100ms, 1000);
  EXPECT_EQ(w.samples(), 31u);
  EXPECT_EQ(rate, 10333u);
  EXPECT_EQ(w.add(t0 + 3050ms, 1000), 10508u);
  EXPECT_EQ(w.samples(), 31u);
}

TEST(RateWindow, FallsToZeroOverItsWindowWhileNothingMoves) {
  const Clock::time_point t0 = Clock::now();
  RateWindow w;
  EXPECT_EQ(w.rate_at(t0), 0u);  // no report yet
  EXPECT_FALSE(w.newest());
  for (int i = 0; i <= 2; ++i) w.add(t0 + i * 1s, 1000);
  EXPECT_EQ(w.newest(), t0 + 2s);
  struct Case {
    Clock::duration at;
    std::uint64_t rate;
  };
  const std::vector<Case> cases = {
      {2s, 1500},      // as at the last report: 3000 bytes over 2 s
      {2500ms, 1200},  // 3000 over 2.5 s
      {3s, 1000},      // the first sample is exactly 3 s old and stays
      {3500ms, 800},   // it is gone: 2000 over 2.5 s
      {4500ms, 400},   // 1000 over 2.5 s
      {5001ms, 0},     // every sample is over 3 s old
  };
  for (const Case& c : cases) EXPECT_EQ(w.rate_at(t0 + c.at), c.rate) << (c.at / 1ms) << " ms";
  EXPECT_EQ(w.samples(), 0u);
  // Bytes that move again start a new window.
  EXPECT_EQ(w.add(t0 + 6s, 1000), 0u);
}

class TransferRows : public OneNode {
 protected:
  const TransferKey key_ = TransferKey::outgoing("t-1");

  void add_row(TransferState state) {
    TransferEntry entry;
    entry.view.tid = key_.tid;
    entry.view.state = state;
    entry.view.error = "earlier";
    // Long enough ago that the first throttled report publishes.
    entry.last_published = Clock::now() - 1s;
    node_->transfers.put_row(key_, std::move(entry));
  }

  void set_last_published(Clock::time_point at) { node_->transfers.set_last_published(key_, at); }

  // The samples behind the row's rate.
  std::size_t samples() { return node_->transfers.row(key_).value().rate.samples(); }

  // The next transfer event, or nothing within 300 ms.
  asio::awaitable<std::optional<TransferSnapshot>> next_row() {
    auto e = co_await testing_support::next_event(
        *events_, testing_support::is_kind<Event::Transfer>(), 300ms);
    if (!e) co_return std::nullopt;
    co_return std::get<Event::Transfer>(e->kind).transfer;
  }
};

TEST_F(TransferRows, ReportsChangeTheRowAndFastFiguresArePublishedAtMostEvery100ms) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    add_row(TransferState::Interrupted);
    update_transfer_entry(*node_, key_, progress::SetState{TransferState::Active});
    auto row = co_await next_row();
    CO_ASSERT_TRUE(row);
    EXPECT_EQ(row->state, TransferState::Active);
    EXPECT_FALSE(row->error);  // a new state clears an earlier error

    update_transfer_entry(*node_, key_, progress::Resumed{2, 500});
    update_transfer_entry(*node_, key_, progress::Resumed{1, 300});  // replaces, never adds
    row = co_await next_row();
    row = co_await next_row();
    CO_ASSERT_TRUE(row);
    EXPECT_EQ(row->files_done, 1u);
    EXPECT_EQ(row->done_bytes, 300u);

    // Within 100 ms of the last event: counted, not published. (The last
    // publication is moved to the future, so that no pause of a busy machine
    // can end the 100 ms here.)
    set_last_published(Clock::now() + 1h);
    update_transfer_entry(*node_, key_, progress::BytesMoved{100});
    update_transfer_entry(*node_, key_, progress::FileStarted{"a/b"});
    EXPECT_FALSE(co_await next_row());
    // Once they are over, the next report publishes all that was counted.
    set_last_published(Clock::now() - 1s);
    update_transfer_entry(*node_, key_, progress::BytesMoved{50});
    row = co_await next_row();
    CO_ASSERT_TRUE(row);
    EXPECT_EQ(row->done_bytes, 450u);
    EXPECT_EQ(row->current_file, "a/b");

    update_transfer_entry(*node_, key_, progress::FileDone{});
    row = co_await next_row();
    CO_ASSERT_TRUE(row);
    EXPECT_EQ(row->files_done, 2u);

    // A stopped transfer shows no rate, whatever report follows, and keeps
    // none of the samples it had.
    EXPECT_EQ(samples(), 2u);
    set_transfer_state(node_, key_, TransferState::Interrupted, std::string("connection closed"));
    row = co_await next_row();
    CO_ASSERT_TRUE(row);
    EXPECT_EQ(row->bps, 0u);
    EXPECT_EQ(row->error, std::optional<std::string>("connection closed"));
    EXPECT_EQ(samples(), 0u);
    update_transfer_entry(*node_, key_, progress::SavedPaths{{"/x"}});
    row = co_await next_row();
    CO_ASSERT_TRUE(row);
    EXPECT_EQ(row->bps, 0u);
    EXPECT_EQ(row->paths, std::vector<std::string>{"/x"});

    // A report for a transfer no longer listed publishes nothing.
    update_transfer_entry(*node_, TransferKey::outgoing("gone"), progress::FileDone{});
    EXPECT_FALSE(co_await next_row());
    co_await stop();
  });
}

// A transfer whose bytes stop moving (a peer that no longer reads) shows a
// falling rate down to 0 while it stays active, not its last figure.
TEST_F(TransferRows, TheRateFallsWhileNoBytesMove) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    // The rows' times come from the test's clock, which moves only when
    // the test moves it: the figures do not depend on the machine's pace.
    auto ticks = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
    node_->transfers.set_clock(
        [ticks] { return Clock::time_point(Clock::duration(ticks->load())); });
    const auto advance = [ticks](Clock::duration by) { ticks->fetch_add(by.count()); };
    add_row(TransferState::Active);
    for (int i = 0; i < 4; ++i) {
      update_transfer_entry(*node_, key_, progress::BytesMoved{1'000'000});
      advance(110ms);
    }
    const std::uint64_t moving = transfer_views(*node_).at(0).bps;
    EXPECT_GT(moving, 0u);

    // Each step moves the clock on by the interval of the task's looks; its
    // next look publishes the lower figure. The figure is gone 3 s after the
    // last report, in seven steps.
    std::vector<std::uint64_t> rates;
    while (rates.empty() || rates.back() > 0) {
      if (rates.size() > 20) {
        ADD_FAILURE() << "the rate never reached 0: " << rates.back();
        break;
      }
      advance(kRateFallTick);
      // The reports' own publications come first; then the falling figures.
      auto falling = testing_support::is_kind<Event::Transfer>([&](const Event::Transfer& t) {
        return t.transfer.done_bytes == 4'000'000u && t.transfer.bps < moving;
      });
      std::optional<Event> e =
          co_await testing_support::next_event(*events_, falling, testing::kPatience);
      if (!e) {
        ADD_FAILURE() << "the rate stood at " << (rates.empty() ? moving : rates.back())
                      << " after " << rates.size() << " falling figures";
        break;
      }
      const TransferSnapshot& row = std::get<Event::Transfer>(e->kind).transfer;
      EXPECT_EQ(row.state, TransferState::Active);
      rates.push_back(row.bps);
    }
    // Every published figure is lower than the one before, ending at 0.
    CO_ASSERT_TRUE(rates.size() >= 2u);
    for (std::size_t i = 1; i < rates.size(); ++i) EXPECT_LT(rates[i], rates[i - 1]);

    // Once stopped, the row is left alone: no more figures.
    set_transfer_state(node_, key_, TransferState::Interrupted, std::string("connection closed"));
    auto row = co_await next_row();
    CO_ASSERT_TRUE(row);
    EXPECT_EQ(row->state, TransferState::Interrupted);
    co_await stop();
  });
}

TEST_F(TransferRows, AnIncomingRowIsKeyedByItsSender) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    add_row(TransferState::Active);
    // Another device's report under the same id reaches only its own row.
    update_transfer_entry(*node_, TransferKey::incoming("someone", key_.tid), progress::FileDone{});
    EXPECT_FALSE(co_await next_row());
    const auto views = transfer_views(*node_);
    CO_ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].files_done, 0u);
    co_await stop();
  });
}

}  // namespace
}  // namespace wf
