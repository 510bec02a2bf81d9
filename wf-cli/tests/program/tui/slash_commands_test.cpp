// g++ 12 at -O2 reports the inactive WebReceiveState alternative of a moved
// Reply variant as maybe uninitialized here (a known false positive of its
// variant analysis); every member has an initializer.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "tui/slash_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "screen_backends.h"
#include "store/temp_dir.h"
#include "tui/conversations.h"

namespace wf::tui {
namespace {

using testing::ScreenOnNode;
using testing::ScreenOnService;

// Exercises the slash commands of the terminal screen, and the helpers for conversations,
// transfers and paths behind them, by running them on a TuiState and reading the state afterwards.
// Tests on ScreenOnNode run the command as a coroutine inside on_screen, so a node answers its
// requests. Tests on ScreenOnService play the service themselves: start launches the command,
// expect takes the request it sent, reply or fail answers it, and finish must come before the
// final state is checked. The remaining tests call the helpers directly on hand-built data.
std::string status_of(const TuiState& state) {
  return state.status ? state.status->text : "(none)";
}

using SlashOnNode = ScreenOnNode;

// Commands whose whole effect shows on the screen state.
TEST_F(SlashOnNode, CommandsThatNeedNoAnswer) {
  // A line is what follows the slash, so an empty line stands for a lone "/".
  struct Case {
    std::string line;
    std::string status;  // "(none)" = no status
  };
  // Command names are case-sensitive, as HELP shows. A command that needs an argument is reported
  // as unknown without one, and trailing blanks do not count as an argument. With no offers, no
  // transfers and no such file, the later rows end in a message about that.
  const std::vector<Case> cases = {
      {"HELP", "unknown command /HELP \u2014 try /help"},
      {"", "unknown command / \u2014 try /help"},
      {"add", "unknown command /add \u2014 try /help"},
      {"add   ", "unknown command /add \u2014 try /help"},
      {"name", "unknown command /name \u2014 try /help"},
      {"tech", "unknown command /tech \u2014 try /help"},
      {"downloads", "unknown command /downloads \u2014 try /help"},
      {"accept", "No pending offers."},
      {"decline", "No pending offers."},
      {"cancel", "No transfer to cancel here."},
      {"send", "usage: /send <path>\u2026"},
      {"files /no/such", "not found: /no/such"},
  };
  on_screen([&](TuiState& state) -> asio::awaitable<void> {
    for (const Case& c : cases) {
      // Clears the previous row's message. Without this, "decline" could pass on the text left by
      // "accept", since both expect the same words.
      state.status.reset();
      co_await run_slash_command(state, c.line);
      EXPECT_EQ(status_of(state), c.status) << "/" << c.line;
      EXPECT_FALSE(state.quit.has_value()) << "/" << c.line;
    }
    for (std::string_view q : {"q", "quit", "exit"}) {
      state.quit.reset();
      co_await run_slash_command(state, q);
      // Comparing the optional with "" also proves it is set: an unset quit would not equal an
      // empty string.
      EXPECT_EQ(state.quit, "") << q;
    }
    co_await run_slash_command(state, "?");
    EXPECT_TRUE(state.overlay && std::holds_alternative<Overlay::Help>(state.overlay->kind));
    co_await run_slash_command(state, "peers");
    // The help overlay is still open here, so this also checks that a new overlay replaces the one
    // showing.
    EXPECT_TRUE(state.overlay && std::holds_alternative<Overlay::Devices>(state.overlay->kind));
  });
}

TEST_F(SlashOnNode, QrShowsThePairingLink) {
  on_screen([&](TuiState& state) -> asio::awaitable<void> {
    co_await run_slash_command(state, "qr");
    // The plain ASSERT macros leave with a return statement, which a coroutine may not contain,
    // hence the CO_ form. It must stop the test here because the next line dereferences the
    // overlay.
    CO_ASSERT_TRUE(state.overlay.has_value());
    auto* qr = std::get_if<Overlay::Qr>(&state.overlay->kind);
    CO_ASSERT_TRUE(qr != nullptr);
    EXPECT_TRUE(qr->link.starts_with("wobblefern://")) << qr->link;
    EXPECT_GT(qr->lines.size(), 10u);
  });
}

TEST_F(SlashOnNode, SettingsChangeOnTheNode) {
  on_screen([&](TuiState& state) -> asio::awaitable<void> {
    co_await run_slash_command(state, "name Kim");
    EXPECT_TRUE(status_of(state).starts_with("Name changed")) << status_of(state);
    co_await run_slash_command(state, "autoaccept   no");
    EXPECT_EQ(status_of(state), "You'll be asked before each transfer");
    // Reads the setting from the node itself, since the status text alone would not prove that the
    // change arrived there.
    EXPECT_FALSE(node_->state.with([](const Settings& s) { return s.config.auto_accept; }));
    co_await run_slash_command(state, "autoaccept Off");
    EXPECT_EQ(status_of(state), "Files are accepted automatically");
    EXPECT_TRUE(node_->state.with([](const Settings& s) { return s.config.auto_accept; }));
    EXPECT_EQ(node_->state.with([](const Settings& s) { return s.config.display_name; }), "Kim");
    // The name alone is 60 characters; the expected refusal is matched by a fragment, so its exact
    // wording may change.
    const std::string long_name = "name " + std::string(60, 'k');
    co_await run_slash_command(state, long_name);
    EXPECT_EQ(status_of(state).find("too long") != std::string::npos, true) << status_of(state);
  });
}

// "/add" against a node in process: its plain acknowledgement.
TEST_F(SlashOnNode, AddAnAddress) {
  const std::string address = "127.0.0.1:" + std::to_string(testing_support::free_port());
  on_screen([&](TuiState& state) -> asio::awaitable<void> {
    const std::string line = "add " + address;
    co_await run_slash_command(state, line);
    EXPECT_EQ(status_of(state), "Added " + address + "; connecting\u2026");
  });
}

TEST_F(SlashOnNode, OpeningAConversationFetchesItsHistoryOnce) {
  on_screen([&](TuiState& state) -> asio::awaitable<void> {
    const std::string everyone = "everyone";
    co_await open_conversation(state, everyone);
    // The key must exist even when the fetched history is empty, because its presence is what
    // marks the conversation as loaded.
    CO_ASSERT_TRUE(state.histories.contains("everyone"));
    state.histories["everyone"].push_back(ChatEntry{});  // would vanish with a second fetch
    // Any nonzero value will do; it makes the reset to 0 on reopening visible.
    state.scroll = 3;
    co_await open_conversation(state, everyone);
    EXPECT_EQ(state.histories["everyone"].size(), 1u);
    EXPECT_EQ(state.scroll, 0u);
  });
}

TEST(SwitchConversation, WrapsAroundTheDeviceList) {
  // Histories loaded and no unread counts: switching sends no request.
  auto rt = Runtime::create(1);
  ASSERT_TRUE(rt.ok());
  TuiState state;
  // Indexing is enough to create an empty history under each id.
  for (const char* id : {"everyone", "A", "B"}) state.histories[id];
  PeerInfo a, b;
  a.id = "A";
  b.id = "B";
  state.devices = {a, b};
  (*rt)->block_on([&]() -> asio::awaitable<void> {
    // The ring is everyone, A, B. One step back from the start wraps to B, and one step forward
    // from B wraps to everyone.
    co_await switch_conversation(state, -1);
    EXPECT_EQ(state.selected, "B");
    co_await switch_conversation(state, +1);
    EXPECT_EQ(state.selected, "everyone");
    // An id that is not in the list counts as the position of everyone, so one step forward gives
    // A.
    state.selected = "gone";
    co_await switch_conversation(state, +1);
    EXPECT_EQ(state.selected, "A");
    // With no devices the ring holds only everyone, and a step in either direction lands there,
    // even from the vanished A.
    state.devices.clear();
    co_await switch_conversation(state, -1);
    EXPECT_EQ(state.selected, "everyone");
    co_await switch_conversation(state, +1);
    EXPECT_EQ(state.selected, "everyone");
  }());
}

TEST(LatestTransferForPeer, TheLastStartedOfThatDevice) {
  std::map<std::string, TransferSnapshot> transfers;
  auto add = [&](std::string tid, std::string peer, std::int64_t started) {
    TransferSnapshot t;
    // The id is copied, not moved, because it is needed again as the map key below.
    t.tid = tid;
    t.peer_id = std::move(peer);
    t.started_at = started;
    transfers[tid] = t;
  };
  add("t1", "A", 100);
  add("t2", "A", 300);
  // Has the latest start of all but belongs to B, so a search that ignored the device would return
  // t3 instead of t2 (300 beats 100).
  add("t3", "B", 900);
  EXPECT_EQ(latest_transfer_for_peer(transfers, "A")->tid, "t2");
  EXPECT_FALSE(latest_transfer_for_peer(transfers, "everyone").has_value());
}

TEST(AbsoluteFolder, DropsDotsAndRepeatsButKeepsDotDotAndTilde) {
  struct Case {
    std::string cwd, folder, want;
  };
  // The tilde is treated as an ordinary folder name, ".." is kept unresolved, and an absolute
  // folder ignores the current one. In "./a//b/./c/" the dots, the doubled slash and the trailing
  // slash all go, leaving a/b/c.
  for (const Case& c : std::vector<Case>{{"/Users/me", "dl", "/Users/me/dl"},
                                         {"/Users/me", "~/dl", "/Users/me/~/dl"},
                                         {"/Users/me", "./a//b/./c/", "/Users/me/a/b/c"},
                                         {"/Users/me", "../x", "/Users/me/../x"},
                                         {"/Users/me", "/abs//p", "/abs/p"}}) {
    EXPECT_EQ(absolute_folder(c.cwd, c.folder).string(), c.want) << c.folder;
  }
  // The byte 0xFF never occurs in valid UTF-8, so it becomes the replacement character. The
  // fallback is used only for an error, as the next line shows.
  EXPECT_EQ(text_or_fallback(lossy_path_text(std::filesystem::path("/a/\xff")), "x"), "/a/\uFFFD");
  EXPECT_EQ(text_or_fallback(lossy_path_text(Error("no cwd")), "typed"), "typed");
}

// Commands whose requests are checked exactly, against a stand-in service.
TEST_F(ScreenOnService, AcceptAndDeclineAnswerTheOldestOffer) {
  PendingOffer first, second;
  first.tid = "older";
  second.tid = "newer";
  for (const auto& [line, accept] :
       std::vector<std::pair<std::string, bool>>{{"accept", true}, {"decline", false}}) {
    // Both rounds start from the same two offers, oldest first.
    state_.offers = {first, second};
    start([line](TuiState& s) { return run_slash_command(s, line); });
    auto respond = service_.expect<Request::RespondOffer>();
    ASSERT_TRUE(respond);
    EXPECT_EQ(respond->second.tid, "older");
    EXPECT_EQ(respond->second.accept, accept);
    // The failure text must not reach the status line, which is checked below.
    service_.fail(respond->first, "ignored");
    finish();
    EXPECT_EQ(state_.offers.size(), 2u);  // until the node's offer_closed
    EXPECT_FALSE(state_.status.has_value());
  }
}

TEST_F(ScreenOnService, CancelTheLatestTransferOfTheOpenDevice) {
  TransferSnapshot t1, t2;
  t1.tid = "t1";
  // Both transfers belong to the open device, so only the start times, 5 and 9, decide, and t2 is
  // cancelled.
  t1.peer_id = t2.peer_id = "dev1";
  t1.started_at = 5;
  t2.tid = "t2";
  t2.started_at = 9;
  state_.transfers = {{"t1", t1}, {"t2", t2}};
  state_.selected = "dev1";
  start([](TuiState& s) { return run_slash_command(s, "cancel"); });
  auto cancel = service_.expect<Request::CancelTransfer>();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->second.tid, "t2");
  service_.reply(cancel->first, Reply::Ok{});
  finish();
}

TEST_F(ScreenOnService, AddReportsTheConnectedDeviceAndPicksTheRequestByForm) {
  // The doubled blank and the trailing one must not end up in the link that is sent.
  start([](TuiState& s) { return run_slash_command(s, "add  wobblefern://pair?x=1 "); });
  auto link = service_.expect<Request::AddFromLink>();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->second.link, "wobblefern://pair?x=1");
  PeerInfo peer;
  peer.name = "Kim's laptop";
  service_.reply(link->first, Reply::Peer{peer});
  finish();
  EXPECT_EQ(status_of(state_), "Connected to Kim's laptop");

  start([](TuiState& s) { return run_slash_command(s, "add 127.0.0.1:5"); });
  auto address = service_.expect<Request::AddPeer>();
  ASSERT_TRUE(address);
  EXPECT_EQ(address->second.spec, "127.0.0.1:5");
  // Here the failure text is shown to the user word for word, unlike the answer to an offer.
  service_.fail(address->first, "could not read the address");
  finish();
  EXPECT_EQ(status_of(state_), "could not read the address");
}

TEST_F(ScreenOnService, SettingsPatchesHoldOneKeyAndRestartsAreNoted) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string line;
    ConfigPatch patch;
    // Sent back in the service's reply; it alone decides whether the status mentions a restart.
    bool restart;
    std::string status;
  };
  // Each patch sets a single field, so the comparison below fails if a command also fills in
  // another one.
  ConfigPatch name, tech, dl, dl_tilde;
  name.display_name = "Kim";
  tech.technical_name = "kim-pc";
  // A relative folder is made absolute against the current directory before the request is sent.
  dl.download_dir = cwd + "/dl";
  dl_tilde.download_dir = cwd + "/~/dl";
  const std::vector<Case> cases = {
      {"name Kim", name, true, "Name changed (takes effect after a restart)"},
      {"tech kim-pc", tech, false, "Technical name changed"},
      {"downloads dl", dl, false, "Download folder changed"},
      {"downloads ~/dl", dl_tilde, false, "Download folder changed"},
  };
  for (const Case& c : cases) {
    start([line = c.line](TuiState& s) { return run_slash_command(s, line); });
    auto update = service_.expect<Request::UpdateConfig>();
    ASSERT_TRUE(update) << c.line;
    EXPECT_EQ(update->second.patch, c.patch) << c.line;
    service_.reply(update->first, Reply::Config{c.restart});
    finish();
    EXPECT_EQ(status_of(state_), c.status);
  }
}

TEST_F(ScreenOnService, SendTakesShellWordsOrTheWholeText) {
  wf::testing::TempDir dir;
  const std::string a = dir.path() + "/a", b = dir.path() + "/b",
                    spaced = dir.path() + "/My File.txt";
  // The files must exist, since a missing path is answered with "not found". Each temporary stream
  // closes its file at the end of the statement.
  for (const std::string& p : {a, b, spaced}) std::ofstream(p) << "x";
  state_.selected = "dev1";
  struct Case {
    std::string line;
    std::vector<std::string> paths;
  };
  // The first row splits into two paths. In the second, the blank in "My File.txt" would split the
  // name into words that match no file, so the whole text is taken as one path.
  for (const Case& c :
       std::vector<Case>{{"send " + a + " " + b, {a, b}}, {"files " + spaced, {spaced}}}) {
    start([line = c.line](TuiState& s) { return run_slash_command(s, line); });
    auto files = service_.expect<Request::SendFiles>();
    ASSERT_TRUE(files) << c.line;
    EXPECT_EQ(files->second.paths, c.paths);
    service_.reply(files->first, Reply::Ok{});
    finish();
    EXPECT_TRUE(state_.attachments.empty());
  }
}

}  // namespace
}  // namespace wf::tui
