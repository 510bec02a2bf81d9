#include "tui/input_line.h"

#include <gtest/gtest.h>

#include <fstream>

#include "screen_backends.h"
#include "store/temp_dir.h"
#include "tui/conversations.h"
#include "util/utf8.h"

namespace wf::tui {
namespace {

using namespace term;
using testing::ScreenOnNode;
using testing::ScreenOnService;

// Runs the events on a state that needs no node (editing keys only).
void feed(TuiState& state, std::vector<TerminalEvent> events) {
  auto rt = Runtime::create(1);
  ASSERT_TRUE(rt.ok());
  (*rt)->block_on([&]() -> asio::awaitable<void> {
    for (auto& e : events) co_await handle_terminal_event(state, std::move(e));
  }());
}

TerminalEvent k(KeyCode code, std::uint8_t mods = 0) { return key(code, mods); }
TerminalEvent c(char32_t ch, std::uint8_t mods = 0) { return char_key(ch, mods); }

struct EditCase {
  std::string name;
  std::string input;
  std::uint64_t cursor;
  std::vector<TerminalEvent> events;
  std::string want_input;
  std::uint64_t want_cursor;
};

TEST(InputLine, EditingKeys) {
  const std::vector<EditCase> cases = {
      {"backspace by character", "héllo", 5, {k(KeyCode::Backspace)}, "héll", 4},
      {"left thrice then delete",
       "héllo",
       5,
       {k(KeyCode::Backspace), k(KeyCode::Left), k(KeyCode::Left), k(KeyCode::Left),
        k(KeyCode::Delete)},
       "hll",
       1},
      {"backspace at 0", "ab", 0, {k(KeyCode::Backspace)}, "ab", 0},
      {"delete at end", "ab", 2, {k(KeyCode::Delete)}, "ab", 2},
      {"left at 0", "ab", 0, {k(KeyCode::Left)}, "ab", 0},
      {"right at end", "ab", 2, {k(KeyCode::Right)}, "ab", 2},
      {"home then type", "中文", 2, {k(KeyCode::Home), c(U'x')}, "x中文", 1},
      {"end", "中文", 0, {k(KeyCode::End), c(U'!')}, "中文!", 3},
      {"alt and shift insert", "", 0, {c(U'x', kAlt), c(U'X', kShift)}, "xX", 2},
      {"other control chars do nothing", "a", 1, {c(U'a', kControl), c(U'D', kControl)}, "a", 1},
      {"ctrl+d with text does nothing", "a", 1, {c(U'd', kControl)}, "a", 1},
      {"ignored keys",
       "a",
       1,
       {k(KeyCode::Insert), Key{KeyCode::F, 0, 5}, k(KeyCode::Null), k(KeyCode::CapsLock)},
       "a",
       1},
      {"release does nothing", "a", 1, {Key{KeyCode::Char, U'z', 0, 0, KeyKind::Release}}, "a", 1},
      {"repeat acts as press", "a", 1, {Key{KeyCode::Char, U'z', 0, 0, KeyKind::Repeat}}, "az", 2},
      {"resize, focus and mouse change nothing",
       "a",
       1,
       {Resize{3, 4}, Focus{true}, Mouse{}},
       "a",
       1},
      {"paste CR LF becomes LF, lone CR stays", "", 0, {Paste{"a\r\nb\rc"}}, "a\nb\rc", 5},
  };
  for (const EditCase& t : cases) {
    TuiState state;
    state.input = t.input;
    state.cursor = t.cursor;
    feed(state, t.events);
    EXPECT_EQ(state.input, t.want_input) << t.name;
    EXPECT_EQ(state.cursor, t.want_cursor) << t.name;
  }
}

TEST(InputLine, ScrollStepFollowsThePaneHeight) {
  struct Case {
    std::uint64_t pane, scroll;
    KeyCode key;
    std::uint64_t want;
  };
  for (const Case& t : std::vector<Case>{{2, 0, KeyCode::PageUp, 1},
                                         {20, 0, KeyCode::PageUp, 18},
                                         {20, 5, KeyCode::PageDown, 0},
                                         {20, 30, KeyCode::PageDown, 12}}) {
    TuiState state;
    state.pane_height = t.pane;
    state.scroll = t.scroll;
    feed(state, {k(t.key)});
    EXPECT_EQ(state.scroll, t.want) << t.pane << " " << t.scroll;
  }
}

TEST(InputLine, QuitClearAndOverlayKeys) {
  TuiState state;
  state.input = "text";
  state.attachments = {"/tmp"};
  feed(state, {c(U'u', kControl)});
  EXPECT_EQ(state.input, "");
  EXPECT_EQ(state.attachments.size(), 1u);
  state.input = "more";
  feed(state, {k(KeyCode::Esc)});
  EXPECT_EQ(state.input, "");
  EXPECT_TRUE(state.attachments.empty());

  feed(state, {c(U'd', kControl)});
  EXPECT_EQ(state.quit, "");

  TuiState busy;
  busy.input = "x";
  busy.attachments = {"/tmp"};
  feed(busy, {c(U'c', kControl)});
  EXPECT_EQ(busy.quit, "");

  // With an overlay open, pastes are lost and the first press only closes it.
  TuiState overlaid;
  overlaid.overlay = Overlay{Overlay::Help{}};
  feed(overlaid, {Paste{"lost"}, Key{KeyCode::Char, U'r', 0, 0, KeyKind::Release}});
  EXPECT_TRUE(overlaid.overlay.has_value());
  feed(overlaid, {c(U'a'), c(U'b')});
  EXPECT_FALSE(overlaid.overlay.has_value());
  EXPECT_EQ(overlaid.input, "b");
}

// A key press takes away the notices that were on the screen and does
// what it always does; the notices that did not fit yet stay, and nothing
// that is not a key press answers them.
TEST(InputLine, AKeyPressTakesAwayTheNoticesThatWereShown) {
  const std::vector<std::string> both = {"config.json could not be read",
                                         "state.json could not be read"};
  struct Case {
    std::string name;
    std::size_t shown;
    bool overlay;
    std::vector<TerminalEvent> events;
    std::vector<std::string> left;
    std::string input;
  };
  const Key release{KeyCode::Char, U'x', 0, 0, KeyKind::Release};
  const Key repeat{KeyCode::Char, U'x', 0, 0, KeyKind::Repeat};
  const std::vector<Case> cases = {
      {"a typed letter", 2, false, {c(U'x')}, {}, "x"},
      {"a key that edits nothing", 2, false, {k(KeyCode::Right)}, {}, ""},
      {"a repeat", 2, false, {repeat}, {}, "x"},
      {"only the first was shown", 1, false, {c(U'x')}, {both[1]}, "x"},
      {"none was drawn yet", 0, false, {c(U'x')}, both, "x"},
      {"a release", 2, false, {release}, both, ""},
      {"a paste, a resize, focus and the mouse",
       2,
       false,
       {Paste{"text"}, Resize{3, 4}, Focus{true}, Mouse{}},
       both,
       "text"},
      {"the press that closes an overlay", 2, true, {c(U'x')}, both, ""},
  };
  for (const Case& t : cases) {
    TuiState state;
    state.notices = both;
    state.notices_shown = t.shown;
    if (t.overlay) state.overlay = Overlay{Overlay::Help{}};
    feed(state, t.events);
    EXPECT_EQ(state.notices, t.left) << t.name;
    EXPECT_EQ(state.input, t.input) << t.name;
  }
}

// Of a notice that the screen showed only a part of, a key press takes
// away that part: the notice stays, read up to where the part ended, and
// goes with the press after its last part was shown (whole, from there).
// A second press before the next drawing moves no further.
TEST(InputLine, AKeyPressMovesPastThePartOfANoticeThatWasShown) {
  const std::vector<std::string> both = {std::string(120, 'a'), "state.json could not be read"};
  struct Case {
    std::string name;
    std::size_t read;      // before the drawing
    std::size_t shown;     // whole ones the drawing showed
    std::size_t shown_to;  // where the part it showed of the first ends
    int presses;
    std::size_t left;
    std::size_t read_after;
  };
  const std::vector<Case> cases = {
      {"its first part", 0, 0, 40, 1, 2, 40},
      {"a later part", 40, 0, 80, 1, 2, 80},
      {"two presses after one drawing", 0, 0, 40, 2, 2, 40},
      {"its last part, with the next notice", 80, 2, 0, 1, 0, 0},
      {"its last part alone", 80, 1, 0, 1, 1, 0},
  };
  for (const Case& t : cases) {
    TuiState state;
    state.notices = both;
    state.notice_read = t.read;
    state.notices_shown = t.shown;
    state.notice_shown_to = t.shown_to;
    for (int i = 0; i < t.presses; ++i) feed(state, {c(U'x')});
    EXPECT_EQ(state.notices.size(), t.left) << t.name;
    if (t.left == 1) {
      EXPECT_EQ(state.notices[0], both[1]) << t.name;
    }
    EXPECT_EQ(state.notice_read, t.read_after) << t.name;
    EXPECT_EQ(state.input, std::string(static_cast<std::size_t>(t.presses), 'x')) << t.name;
  }
}

TEST(InputLine, PastedPathsAttachWhenAllExist) {
  wf::testing::TempDir dir;
  const std::string a = dir.path() + "/a b.txt", b = dir.path() + "/c.txt";
  std::ofstream(a) << "x";
  std::ofstream(b) << "y";
  TuiState state;
  feed(state, {Paste{"'" + a + "' " + b}});
  EXPECT_EQ(state.input, "");
  ASSERT_EQ(state.attachments.size(), 2u);
  EXPECT_EQ(state.attachments[0], a);
  ASSERT_TRUE(state.status.has_value());
  EXPECT_EQ(state.status->text, "Attached 2 item(s) \u2014 press Enter to send, Esc to remove");

  TuiState missing;
  feed(missing, {Paste{dir.path() + "/nothing"}});
  EXPECT_EQ(missing.input, dir.path() + "/nothing");
  EXPECT_TRUE(missing.attachments.empty());
}

TEST(InputLine, CharByteOffset) {
  EXPECT_EQ(char_byte_offset("héllo", 0), 0u);
  EXPECT_EQ(char_byte_offset("héllo", 2), 3u);
  EXPECT_EQ(char_byte_offset("héllo", 5), 6u);
  EXPECT_EQ(char_byte_offset("héllo", 9), 6u);
  EXPECT_EQ(char_byte_offset("", 0), 0u);
}

// Enter's roads, on a real node.
using EnterOnNode = ScreenOnNode;

// Events and requests are named before each co_await: GCC 12 mishandles
// temporaries converted inside a co_await expression.
asio::awaitable<void> type_and_enter(TuiState& state, std::string_view text) {
  for (char32_t ch : decode_utf8_lossy(text)) {
    TerminalEvent typed = char_key(ch);
    co_await handle_terminal_event(state, std::move(typed));
  }
  TerminalEvent enter = key(KeyCode::Enter);
  co_await handle_terminal_event(state, std::move(enter));
}

asio::awaitable<Result<Reply>> everyone_history(TuiState& state) {
  Request request = Request::History{"everyone", 10};
  co_return co_await backend_request(state.backend, std::move(request));
}

const ChatEntry* last_entry(const std::vector<ChatEntry>& entries) {
  return entries.empty() ? nullptr : &entries.back();
}

TEST_F(EnterOnNode, SendsTheLineWithTrailingBlanksRemoved) {
  on_screen([&](TuiState& state) -> asio::awaitable<void> {
    state.scroll = 4;
    co_await type_and_enter(state, "   hello  ");
    EXPECT_EQ(state.input, "");
    EXPECT_EQ(state.cursor, 0u);
    EXPECT_EQ(state.scroll, 0u);
    auto reply = co_await everyone_history(state);
    auto* history = testing_support::reply_as<Reply::History>(reply);
    CO_ASSERT_TRUE(history != nullptr);
    const ChatEntry* last = last_entry(history->entries);
    CO_ASSERT_TRUE(last != nullptr);
    EXPECT_EQ(last->text, "   hello");

    // Cyrillic and Chinese lines that name no path go as messages too.
    co_await type_and_enter(state, "привет 你好");
    reply = co_await everyone_history(state);
    history = testing_support::reply_as<Reply::History>(reply);
    CO_ASSERT_TRUE(history != nullptr);
    EXPECT_EQ(history->entries.back().text, "привет 你好");
  });
}

TEST_F(EnterOnNode, ARefusedMessageReturnsToTheLine) {
  on_screen([&](TuiState& state) -> asio::awaitable<void> {
    const std::string huge(200'000, 'x');
    // Pasted, as a text this long comes: key by key, each key would walk the
    // whole line, which takes minutes on a busy machine.
    TerminalEvent pasted = Paste{huge};
    co_await handle_terminal_event(state, std::move(pasted));
    co_await type_and_enter(state, " ");
    EXPECT_EQ(state.input, huge + " ");
    EXPECT_EQ(state.cursor, huge.size() + 1);
    CO_ASSERT_TRUE(state.status.has_value());
    EXPECT_NE(state.status->text.find("too long"), std::string::npos) << state.status->text;
  });
}

TEST_F(EnterOnNode, EmptyLineDoesNothingAndSlashLineRunsTheCommand) {
  on_screen([&](TuiState& state) -> asio::awaitable<void> {
    co_await type_and_enter(state, "   ");
    EXPECT_FALSE(state.status.has_value());
    co_await type_and_enter(state, "  /help");
    EXPECT_TRUE(state.overlay.has_value());
    auto reply = co_await everyone_history(state);
    auto* history = testing_support::reply_as<Reply::History>(reply);
    CO_ASSERT_TRUE(history != nullptr);
    EXPECT_TRUE(history->entries.empty());
  });
}

// A typed line naming existing files only attaches them; a bare word that
// names something in the current folder is a chat word.
TEST_F(EnterOnNode, TypedPathsAttachAndBareWordsAreText) {
  wf::testing::TempDir files;
  const std::string file = files.path() + "/Desktop";
  std::filesystem::create_directory(file);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(files.path());
  on_screen([&](TuiState& state) -> asio::awaitable<void> {
    co_await type_and_enter(state, "Desktop");
    EXPECT_TRUE(state.attachments.empty());
    auto reply = co_await everyone_history(state);
    auto* history = testing_support::reply_as<Reply::History>(reply);
    CO_ASSERT_TRUE(history != nullptr && !history->entries.empty());
    EXPECT_EQ(history->entries.back().text, "Desktop");

    state.selected = "some-device";
    // (A typed line starting with "/" is a command, so a typed path that
    // sends starts otherwise.)
    co_await type_and_enter(state, "./Desktop");
    CO_ASSERT_EQ(state.attachments.size(), 1u);
    EXPECT_EQ(state.attachments[0], "./Desktop");
    EXPECT_EQ(state.input, "");
    CO_ASSERT_TRUE(state.status.has_value());
    EXPECT_EQ(state.status->text, attached_status(1));
    // Esc takes them off again.
    TerminalEvent esc = key(KeyCode::Esc);
    co_await handle_terminal_event(state, std::move(esc));
    EXPECT_TRUE(state.attachments.empty());
    EXPECT_FALSE(state.status.has_value());  // and their notice with them
  });
  std::filesystem::current_path(cwd);
}

// With attachments, Enter sends them first and then the text; in the
// everyone conversation they stay attached.
TEST_F(ScreenOnService, EnterSendsAttachmentsThenTheText) {
  state_.selected = "dev1";
  state_.attachments = {"/tmp/a", "/tmp/b"};
  state_.input = "and a note ";
  set_status(state_, attached_status(2));
  start([](TuiState& s) { return handle_terminal_event(s, key(KeyCode::Enter)); });
  auto files = service_.expect<Request::SendFiles>();
  ASSERT_TRUE(files);
  EXPECT_EQ(files->second.peer, "dev1");
  EXPECT_EQ(files->second.paths, (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
  service_.reply(files->first, Reply::Ok{});
  auto text = service_.expect<Request::SendMessage>();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->second.conv, "dev1");
  EXPECT_EQ(text->second.text, "and a note");
  service_.reply(text->first, Reply::Ok{});
  finish();
  EXPECT_TRUE(state_.attachments.empty());
  // The notice that told how to send them does not outlive them.
  EXPECT_FALSE(state_.status.has_value());

  state_.selected = "everyone";
  state_.attachments = {"/tmp/a"};
  start([](TuiState& s) { return handle_terminal_event(s, key(KeyCode::Enter)); });
  finish();
  EXPECT_EQ(state_.attachments.size(), 1u);
  ASSERT_TRUE(state_.status.has_value());
  EXPECT_EQ(state_.status->text, kFilesNeedDevice);
}

TEST_F(ScreenOnService, AFailedFileSendShowsTheFailureAndDropsTheAttachments) {
  state_.selected = "dev1";
  state_.attachments = {"/tmp/a"};
  start([](TuiState& s) { return handle_terminal_event(s, key(KeyCode::Enter)); });
  auto files = service_.expect<Request::SendFiles>();
  ASSERT_TRUE(files);
  service_.fail(files->first, "dev1 is not reachable right now");
  finish();
  EXPECT_TRUE(state_.attachments.empty());
  ASSERT_TRUE(state_.status.has_value());
  EXPECT_EQ(state_.status->text, "dev1 is not reachable right now");
}

}  // namespace
}  // namespace wf::tui
