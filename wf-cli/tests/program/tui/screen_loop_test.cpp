#include "tui/screen_loop.h"

#include <gtest/gtest.h>

#include "screen_backends.h"

namespace wf::tui {
namespace {

using testing::ScreenOnNode;

BackendMsg event(Event e) { return BackendMsg::event(std::move(e)); }

ChatEntry entry(std::string conv, Direction dir, std::string mid) {
  ChatEntry e;
  e.kind = EntryKind::Msg;
  e.conv = std::move(conv);
  e.dir = dir;
  e.mid = std::move(mid);
  e.text = "hi";
  return e;
}

TransferSnapshot transfer(std::string tid, TransferState state,
                          std::optional<std::string> error = {}) {
  TransferSnapshot t;
  t.tid = std::move(tid);
  t.label = "photos";
  t.state = state;
  t.error = std::move(error);
  return t;
}

PendingOffer offer(std::string tid) {
  PendingOffer o;
  o.tid = std::move(tid);
  o.peer_name = "Kim";
  o.label = "3 files";
  return o;
}

// Runs the messages on `state` (which needs no node for these) and gives
// how often the bell rang.
int apply(TuiState& state, std::vector<BackendMsg> msgs) {
  auto rt = Runtime::create(1);
  int bells = 0;
  (*rt)->block_on([&]() -> asio::awaitable<void> {
    for (auto& m : msgs) bells += (co_await handle_backend_msg(state, std::move(m))) ? 1 : 0;
  }());
  return bells;
}

TEST(ScreenLoop, TransferEvents) {
  struct Case {
    TransferSnapshot t;
    bool kept;
    std::string status;  // "" = none
  };
  const std::vector<Case> cases = {
      {transfer("t", TransferState::Active), true, ""},
      {transfer("t", TransferState::Done), false, ""},
      {transfer("t", TransferState::Failed, "disk full"), false, "photos \u2014 failed: disk full"},
      {transfer("t", TransferState::Canceled), false, "photos \u2014 canceled"},
      {transfer("t", TransferState::Rejected), false, "photos \u2014 rejected"},
  };
  for (const Case& c : cases) {
    TuiState state;
    state.transfers["t"] = transfer("t", TransferState::Queued);
    std::vector<BackendMsg> msgs;
    msgs.push_back(event(Event::Transfer{c.t}));
    EXPECT_EQ(apply(state, std::move(msgs)), 0);
    EXPECT_EQ(state.transfers.contains("t"), c.kept);
    if (c.kept) {
      EXPECT_EQ(state.transfers["t"].state, c.t.state);
    }
    EXPECT_EQ(state.status ? state.status->text : "", c.status);
  }
}

TEST(ScreenLoop, OffersRingAndCloseOneByOne) {
  TuiState state;
  std::vector<BackendMsg> msgs;
  msgs.push_back(event(Event::Offer{offer("a")}));
  msgs.push_back(event(Event::Offer{offer("b")}));
  EXPECT_EQ(apply(state, std::move(msgs)), 2);
  ASSERT_EQ(state.offers.size(), 2u);
  EXPECT_EQ(state.offers[0].tid, "a");
  // The offers area asks about them; the status line does not repeat it.
  EXPECT_FALSE(state.status.has_value());
  msgs.clear();
  msgs.push_back(event(Event::OfferClosed{"a"}));
  apply(state, std::move(msgs));
  ASSERT_EQ(state.offers.size(), 1u);
  EXPECT_EQ(state.offers[0].tid, "b");
}

// The node's messages that were already waiting win over the status's
// timer; a status past its life is gone after the item all the same, and a
// younger one stays.
TEST(ScreenLoop, AStatusGoesAfterItsTimeWhileMessagesKeepComing) {
  using namespace std::chrono_literals;
  auto rt = Runtime::create(1);
  ASSERT_TRUE(rt.ok());
  for (const auto age : {7s, 1s}) {
    TuiState state;
    set_status(state, "Attached 1 item(s) — press Enter to send, Esc to remove");
    state.status->set_at -= age;
    auto queue = make_queue<LoopItem>();
    PeerInfo p;
    p.id = "dev";
    queue.first.send(LoopItem(event(Event::Peers{{p}})));
    (*rt)->block_on(take_loop_item(state, queue.second));
    EXPECT_EQ(state.devices.size(), 1u);
    EXPECT_EQ(state.status.has_value(), age < kStatusLife) << age.count();
  }
}

TEST(ScreenLoop, OtherEventsAndTheEndOfTheConnection) {
  TuiState state;
  state.histories["dev"] = {entry("dev", Direction::Out, "m1"), entry("dev", Direction::Out, "m1")};
  PeerInfo p;
  p.id = "dev";
  Config config;
  config.display_name = "new name";
  std::vector<BackendMsg> msgs;
  msgs.push_back(event(Event::Peers{{p}}));
  msgs.push_back(event(Event::Delivered{"dev", "m1"}));
  msgs.push_back(event(Event::Delivered{"unloaded", "m1"}));
  msgs.push_back(event(Event::Config{config}));
  msgs.push_back(event(Event::Log{"Could not save state: disk"}));
  msgs.push_back(BackendMsg(BackendMsg::Ui{}));
  // Outgoing entries never ring or count; entries of unloaded
  // conversations are not kept.
  msgs.push_back(event(Event::Entry{entry("dev", Direction::Out, "m2")}));
  msgs.push_back(event(Event::Entry{entry("elsewhere", Direction::In, "m3")}));
  EXPECT_EQ(apply(state, std::move(msgs)), 1);
  EXPECT_EQ(state.devices.size(), 1u);
  EXPECT_TRUE(state.histories["dev"][0].delivered);
  EXPECT_FALSE(state.histories["dev"][1].delivered);  // only the first with that id
  EXPECT_EQ(state.histories["dev"].size(), 3u);
  EXPECT_FALSE(state.histories.contains("unloaded"));
  EXPECT_FALSE(state.histories.contains("elsewhere"));
  EXPECT_EQ(state.unread["elsewhere"], 1u);
  EXPECT_EQ(state.settings.display_name, "new name");
  EXPECT_EQ(state.status->text, "Could not save state: disk");
  EXPECT_FALSE(state.quit.has_value());

  msgs.clear();
  msgs.push_back(BackendMsg(BackendMsg::Closed{}));
  apply(state, std::move(msgs));
  EXPECT_EQ(state.quit, std::string(kServiceStopped));
}

// An incoming entry in the open conversation is marked read at once and
// does not ring.
using LoopOnNode = ScreenOnNode;
TEST_F(LoopOnNode, AnEntryInTheOpenConversationIsMarkedRead) {
  on_screen([&](TuiState& state) -> asio::awaitable<void> {
    state.selected = "dev";
    state.histories["dev"];
    BackendMsg msg = event(Event::Entry{entry("dev", Direction::In, "m")});
    EXPECT_FALSE(co_await handle_backend_msg(state, std::move(msg)));
    EXPECT_EQ(state.histories["dev"].size(), 1u);
    EXPECT_FALSE(state.unread.contains("dev"));
    EXPECT_TRUE(
        node_->state.with([](const Settings& s) { return s.state.last_read.contains("dev"); }));
  });
}

// What the node found in the data folder opens apart from the status
// line: the standalone status is there as always, the notices are there
// whole, and the status's end leaves them.
TEST_F(LoopOnNode, TheNoticesOpenApartFromTheStatusLineAndOutliveIt) {
  on_screen([&](TuiState& on) -> asio::awaitable<void> {
    const std::vector<std::string> notices = {
        "/data/config.json could not be read (EOF); the default settings are in use.",
        "/data/state.json could not be read (EOF); the saved devices start empty."};
    // A named snapshot: g++ 12 miscompiles a braced temporary inside a
    // co_await.
    Snapshot snapshot;
    TuiState state = co_await opening_state(std::move(on.backend), std::move(snapshot), notices);
    EXPECT_TRUE(state.histories.contains("everyone"));
    EXPECT_EQ(state.notices, notices);
    CO_ASSERT_TRUE(state.status.has_value());
    EXPECT_EQ(state.status->text, kStandalone);

    state.status->set_at -= kStatusLife;
    auto queue = make_queue<LoopItem>();
    queue.first.send(LoopItem(event(Event::Peers{})));
    co_await take_loop_item(state, queue.second);
    EXPECT_FALSE(state.status.has_value());
    EXPECT_EQ(state.notices, notices);
  });
}

TEST(ScreenLoop, InitialStateKeepsOnlyUnfinishedTransfers) {
  Snapshot snapshot;
  snapshot.fingerprint = "ab:cd";
  snapshot.transfers = {transfer("run", TransferState::Active),
                        transfer("old", TransferState::Done)};
  snapshot.offers = {offer("o")};
  snapshot.unread = {{"dev", 2}};
  TuiState state = initial_state(Backend{}, snapshot);
  EXPECT_EQ(state.fingerprint, "ab:cd");
  EXPECT_EQ(state.transfers.size(), 1u);
  EXPECT_TRUE(state.transfers.contains("run"));
  EXPECT_EQ(state.offers.size(), 1u);
  EXPECT_EQ(state.unread["dev"], 2u);
  EXPECT_EQ(state.selected, "everyone");
  EXPECT_EQ(state.pane_height, 10u);
  EXPECT_EQ(colon_suffix(std::nullopt), std::nullopt);
  EXPECT_EQ(colon_suffix("x"), ": x");
}

}  // namespace
}  // namespace wf::tui
