#include "tui/screen_loop.h"

#include <gtest/gtest.h>

#include "screen_backends.h"
#include "store/chat_reader.h"
#include "store/ids_and_text.h"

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

PeerInfo device(std::string id) {
  PeerInfo p;
  p.id = std::move(id);
  p.name = p.id;
  return p;
}

ChatEntry entry_at(std::string conv, std::string mid, std::int64_t ts) {
  ChatEntry e = entry(std::move(conv), Direction::In, std::move(mid));
  e.ts = ts;
  return e;
}

// After a gap in the node's events the screen reads the whole state again
// and shows it in place of its own: devices, settings, offers, unread
// counts, and the transfers it showed, a finished one ending as its last
// event would have ended it. The events that follow may be older than
// that state: none lists an offer or an entry twice or counts an entry
// twice, and a transfer's older events give way to its later ones.
using LoopOnService = testing::ScreenOnService;
TEST_F(LoopOnService, AfterMissedEventsTheStateIsReadAgainAndOlderEventsAddNothingTwice) {
  const std::int64_t long_ago = 1733000000000;
  state_.selected = "dev";
  state_.histories["dev"] = {entry_at("dev", "before", long_ago)};
  state_.histories["elsewhere"] = {entry_at("elsewhere", "stale", long_ago)};
  for (const char* tid : {"running", "ending", "refused", "gone"}) {
    state_.transfers[tid] = transfer(tid, TransferState::Active);
  }
  state_.offers = {offer("closed meanwhile")};
  state_.unread = {{"elsewhere", 7}};

  Snapshot now;
  now.peers = {device("dev"), device("elsewhere")};
  now.config.display_name = "renamed meanwhile";
  now.transfers = {transfer("running", TransferState::Active),
                   transfer("ending", TransferState::Done), transfer("new", TransferState::Queued),
                   transfer("refused", TransferState::Rejected, "declined"),
                   transfer("never shown", TransferState::Canceled)};
  now.offers = {offer("o1")};
  now.unread = {{"elsewhere", 2}, {"dev", 1}};
  // Both came in the gap; the event of the second follows it.
  const ChatEntry in_gap = entry_at("dev", "in the gap", long_ago + 2);
  const std::vector<ChatEntry> dev_history = {entry_at("dev", "before", long_ago),
                                              entry_at("dev", "lost in the gap", long_ago + 1),
                                              in_gap};

  std::vector<BackendMsg> msgs;
  msgs.push_back(BackendMsg(BackendMsg::Missed{1500}));
  // Older than the state read: all of these were published before it.
  msgs.push_back(event(Event::Offer{offer("o1")}));
  msgs.push_back(event(Event::Entry{in_gap}));
  msgs.push_back(event(Event::Entry{entry_at("elsewhere", "counted", long_ago + 3)}));
  msgs.push_back(event(Event::Transfer{transfer("ending", TransferState::Active)}));
  msgs.push_back(event(Event::Transfer{transfer("ending", TransferState::Done)}));
  // Newer: recorded after the state was read.
  msgs.push_back(event(Event::Entry{entry_at("elsewhere", "new", now_millis() + 3600'000)}));
  int bells = 0;
  start([&](TuiState& s) -> asio::awaitable<void> {
    for (auto& m : msgs) bells += (co_await handle_backend_msg(s, std::move(m))) ? 1 : 0;
  });
  service_.answer_hello(now);
  auto history = service_.expect<Request::History>();
  ASSERT_TRUE(history);
  EXPECT_EQ(history->second.conv, "dev");
  service_.reply(history->first, Reply::History{dev_history});
  // Read for the counts read again, then for the entry's own event.
  for (int i = 0; i < 2; ++i) {
    auto read = service_.expect<Request::MarkRead>();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->second.conv, "dev");
    service_.reply(read->first, Reply::Ok{});
  }
  finish();

  EXPECT_EQ(state_.devices.size(), 2u);
  EXPECT_EQ(state_.settings.display_name, "renamed meanwhile");
  std::vector<std::string> tids;
  for (const auto& [tid, t] : state_.transfers) tids.push_back(tid);
  EXPECT_EQ(tids, (std::vector<std::string>{"new", "running"}));
  ASSERT_TRUE(state_.status.has_value());
  EXPECT_EQ(state_.status->text, "photos \u2014 rejected: declined");
  ASSERT_EQ(state_.offers.size(), 1u);
  EXPECT_EQ(state_.offers[0].tid, "o1");
  EXPECT_EQ(state_.unread, (std::map<std::string, std::uint32_t>{{"elsewhere", 3}}));
  EXPECT_EQ(state_.histories.size(), 1u);
  std::vector<std::string> mids;
  for (const ChatEntry& e : state_.histories["dev"]) mids.push_back(e.mid);
  EXPECT_EQ(mids, (std::vector<std::string>{"before", "lost in the gap", "in the gap"}));
  // Once for the gap (it brought the offer o1), and once for the new
  // entry; the gap's own entries ring no more.
  EXPECT_EQ(bells, 2);
}

// After a gap the bell rings once for all that the state read again shows
// new: an offer the screen did not list, more unread entries in a
// conversation other than the open one; or, when that shows nothing new,
// the first of the gap's own incoming entries whose event still comes
// (a conversation whose count is full grows no more). It rings for nothing
// else: fewer offers or counts, or unread entries of the open conversation,
// which it marks read.
TEST_F(LoopOnService, AfterAGapTheBellRingsOnceForWhatIsNew) {
  const std::int64_t long_ago = 1733000000000;
  struct Case {
    const char* name;
    std::vector<PendingOffer> offers;             // of the state read again
    std::map<std::string, std::uint32_t> unread;  // of the state read again
    int gap_entries;                              // events of the gap's entries from "dev"
    std::map<std::string, std::uint32_t> before;  // counts shown before the gap
    int bells;
  };
  const std::map<std::string, std::uint32_t> shown = {{"dev", 3}};
  const std::map<std::string, std::uint32_t> full = {{"dev", kUnreadWindow}};
  const std::vector<Case> cases = {
      {"nothing new", {offer("o0")}, shown, 0, shown, 0},
      {"fewer offers and counts", {}, {{"dev", 1}}, 0, shown, 0},
      {"the open conversation only", {offer("o0")}, {{"dev", 3}, {"everyone", 4}}, 0, shown, 0},
      {"a new offer", {offer("o0"), offer("o1")}, shown, 0, shown, 1},
      {"more from a device", {offer("o0")}, {{"dev", 8}}, 0, shown, 1},
      {"a device not counted before", {offer("o0")}, {{"dev", 3}, {"other", 1}}, 0, shown, 1},
      {"all of these, and the gap's entries",
       {offer("o0"), offer("o1"), offer("o2")},
       {{"dev", 8}, {"other", 5}, {"everyone", 4}},
       3,
       shown,
       1},
      {"a full count and the gap's entries", {offer("o0")}, full, 3, full, 1},
      {"a full count, nothing else", {offer("o0")}, full, 0, full, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.selected = "everyone";
    state_.offers = {offer("o0")};
    state_.unread = c.before;
    state_.counted_before.reset();
    Snapshot now;
    now.peers = {device("dev"), device("other")};
    now.offers = c.offers;
    now.unread = c.unread;
    std::vector<BackendMsg> msgs;
    msgs.push_back(BackendMsg(BackendMsg::Missed{1500}));
    for (int i = 0; i < c.gap_entries; ++i)
      msgs.push_back(event(Event::Entry{entry_at("dev", "gap" + std::to_string(i), long_ago + i)}));
    int bells = 0;
    start([&](TuiState& s) -> asio::awaitable<void> {
      for (auto& m : msgs) bells += (co_await handle_backend_msg(s, std::move(m))) ? 1 : 0;
    });
    service_.answer_hello(now);
    auto history = service_.expect<Request::History>();
    ASSERT_TRUE(history);
    EXPECT_EQ(history->second.conv, "everyone");
    service_.reply(history->first, Reply::History{});
    if (c.unread.contains("everyone")) {
      auto read = service_.expect<Request::MarkRead>();
      ASSERT_TRUE(read);
      EXPECT_EQ(read->second.conv, "everyone");
      service_.reply(read->first, Reply::Ok{});
    }
    finish();
    EXPECT_EQ(bells, c.bells);
    // The gap's own entries are in the counts read again.
    std::map<std::string, std::uint32_t> counts = c.unread;
    counts.erase("everyone");
    EXPECT_EQ(state_.unread, counts);
  }
}

// The same on a node in this process: what the screen showed and the node
// no longer has goes, and the node's settings come.
TEST_F(LoopOnNode, AfterMissedEventsTheStateIsReadAgainFromTheNode) {
  on_screen([&](TuiState& state) -> asio::awaitable<void> {
    state.transfers["ghost"] = transfer("ghost", TransferState::Active);
    state.offers = {offer("ghost")};
    state.unread = {{"ghost", 3}};
    state.histories["ghost"] = {entry("ghost", Direction::In, "m")};
    EXPECT_FALSE(co_await handle_backend_msg(state, BackendMsg(BackendMsg::Missed{1})));
    EXPECT_TRUE(state.transfers.empty());
    EXPECT_TRUE(state.offers.empty());
    EXPECT_TRUE(state.unread.empty());
    EXPECT_EQ(state.settings, current_config(*node_));
    EXPECT_FALSE(state.histories.contains("ghost"));
    EXPECT_TRUE(state.histories.contains("everyone"));
    EXPECT_TRUE(state.counted_before.has_value());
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
