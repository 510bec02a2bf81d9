#include "tui/screen.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "async/runtime.h"
#include "screen_fixture.h"
#include "store/ids_and_text.h"
#include "store/record_file.h"
#include "store/settings.h"
#include "tui/input_line.h"
#include "tui/screen_loop.h"
#include "tui/term/style.h"
#include "tui/term/width.h"

namespace wf::tui {
namespace {

using namespace wf::tui::testing;
using term::Color;
using term::Style;

using Rows = std::vector<std::string>;

term::Surface draw(TuiState& state, int width, int height) {
  term::Surface s(width, height);
  draw_screen(s, state, kNow);
  return s;
}

Style at(const term::Surface& s, int x, int y) { return s.at(x, y).style; }

// The rows of the part `area` of `s`.
Rows region(const term::Surface& s, term::Rect area) {
  term::Surface part(area.width, area.height);
  for (int y = 0; y < area.height; ++y) {
    for (int x = 0; x < area.width; ++x) {
      const term::Cell& c = s.at(area.x + x, area.y + y);
      if (!c.is_continuation()) part.put_text(x, y, c.symbol, c.style, 2);
    }
  }
  return rows(part);
}

std::string repeat(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

std::string fill(const std::string& text, std::size_t width) {
  const std::size_t w = term::text_width(text);
  return w >= width ? text : text + std::string(width - w, ' ');
}

// A row of a screen `pane` + 30 cells wide: the device column (27 cells)
// and the chat pane between the frame's borders, each filled to its width.
std::string row(const std::string& left, const std::string& pane, std::size_t pane_width = 40) {
  return "│" + fill(left, 27) + "│" + fill(pane, pane_width) + "│";
}

// A transfer with the device "a".
TransferSnapshot transfer(std::string tid, Direction dir, std::string label, TransferState state,
                          std::uint64_t done, std::uint64_t total) {
  TransferSnapshot t;
  t.tid = std::move(tid);
  t.dir = dir;
  t.peer_id = "a";
  t.label = std::move(label);
  t.total_bytes = total;
  t.done_bytes = done;
  t.state = state;
  return t;
}

const std::string kTitle70 =
    "┌ Wobblefern ── you: Kim (kim) · abcd-efgh-ijkl · standalone ────────┐";

class ScreenTest : public ::testing::Test {
 protected:
  LocalZone zone_;
};

TEST_F(ScreenTest, EmptyDeviceListOnEveryone) {
  TuiState state = base_state();
  const term::Surface s = draw(state, 70, 16);
  Rows expected = {
      kTitle70,
      row("# everyone", "# everyone  · 0 online"),
      row("", repeat("─", 40)),
      row("Looking for devices…", "Messages here go to every online device."),
  };
  for (int y = 4; y <= 11; ++y) expected.push_back(row("", ""));
  expected.push_back(row("", "┌ message #everyone · /help ───────────┐"));
  expected.push_back(row("", "│                                      │"));
  expected.push_back(row("", "└──────────────────────────────────────┘"));
  expected.push_back("└" + repeat("─", 68) + "┘");
  EXPECT_EQ(rows(s), expected);

  EXPECT_EQ(at(s, 1, 0), term::attrs(term::kBold));  // " Wobblefern "
  EXPECT_EQ(at(s, 13, 0), term::attrs(term::kDim));  // the header
  EXPECT_EQ(at(s, 66, 0), Style{});                  // the border after it
  for (int x = 1; x <= 27; ++x) EXPECT_EQ(at(s, x, 1), term::attrs(term::kReversed)) << x;
  EXPECT_EQ(at(s, 1, 3), term::attrs(term::kDim));      // "Looking for devices…"
  EXPECT_EQ(at(s, 29, 1), term::attrs(term::kBold));    // "# everyone"
  EXPECT_EQ(at(s, 39, 1), term::attrs(term::kDim));     // "  · 0 online"
  EXPECT_EQ(at(s, 29, 3), term::fg(Color::DarkGray));   // the hint
  EXPECT_EQ(at(s, 29, 12), term::fg(Color::DarkGray));  // the input box's border
  EXPECT_EQ(at(s, 30, 12), Style{});                    // its title
  EXPECT_EQ(s.cursor(), (term::Position{30, 13}));
  EXPECT_EQ(state.pane_height, 8u);
}

TEST_F(ScreenTest, DeviceRowsShowEveryMarkerBadgeAndCut) {
  TuiState state = base_state();
  state.devices = {device("a", "alice", true), device("b", "bob", false, DeviceKind::Phone),
                   device("c", "carol-with-a-very-long-name-indeed", true, DeviceKind::Phone),
                   device("e", "evelyn-has-an-even-longer-name", true), device("d", "dave", false)};
  state.devices[4].blocked = true;
  state.selected = "b";
  state.unread = {{"a", 3}, {"b", 12}, {"e", 12}, {"d", 0}};
  const term::Surface s = draw(state, 70, 16);
  const Rows r = rows(s);
  EXPECT_EQ(r[1], row("# everyone", "bob  ○ offline · tech_b · 127.0.0.1"));
  EXPECT_EQ(r[2], row("", repeat("─", 40)));
  EXPECT_EQ(r[3], row("● alice                   3", "No messages yet. Type below, or drop fil"));
  EXPECT_EQ(r[4], row("○📱 bob                  12", ""));
  EXPECT_EQ(r[5], row("●📱 carol-with-a-very-long-", ""));
  EXPECT_EQ(r[6], row("● evelyn-has-an-even-lon 12", ""));  // " 12" takes three cells from the name
  EXPECT_EQ(r[7], row("○ dave", ""));                       // blocked shows no mark here
  EXPECT_EQ(r[12], row("", "┌ message bob · /help ─────────────────┐"));

  EXPECT_EQ(at(s, 1, 1), Style{});  // "everyone" is not open
  EXPECT_EQ(at(s, 1, 3), term::fg(Color::Green));
  EXPECT_EQ(at(s, 3, 3), Style{});
  EXPECT_EQ(at(s, 26, 3), term::fg(Color::Yellow, term::kBold));
  // The open row: marker and name reversed, the badge not.
  EXPECT_EQ(at(s, 1, 4), term::fg(Color::DarkGray, term::kReversed));
  EXPECT_EQ(at(s, 2, 4), term::fg(Color::DarkGray, term::kReversed));  // "📱"
  EXPECT_EQ(at(s, 5, 4), term::fg(Color::DarkGray, term::kReversed));
  EXPECT_EQ(at(s, 25, 4), term::fg(Color::Yellow, term::kBold));
  EXPECT_EQ(at(s, 1, 7), term::fg(Color::DarkGray));
  EXPECT_EQ(at(s, 3, 7), term::fg(Color::DarkGray));
  // The header of an offline device.
  EXPECT_EQ(at(s, 29, 1), term::attrs(term::kBold));
  EXPECT_EQ(at(s, 34, 1), term::fg(Color::DarkGray));
  EXPECT_EQ(at(s, 43, 1), term::attrs(term::kDim));
}

TEST_F(ScreenTest, AConversationOverThreeDaysWithTimesSendersAndMarks) {
  TuiState state = base_state();
  state.devices = {device("a", "alice", true)};
  state.selected = "a";
  const std::int64_t today = kNow - 12 * 60 * kMinute;  // 00:00
  state.histories["a"] = {
      message(Direction::In, "a", "alice", "hi there", today - 2 * kDay + 8 * 60 * kMinute),
      message(Direction::Out, "a", "Kim", "hello", today - 90 * kMinute, true),
      message(Direction::Out, "a", "Kim", "morning", today + 9 * 60 * kMinute + 5 * kMinute, true),
      message(Direction::Out, "a", "Kim", "unsent", today + 9 * 60 * kMinute + 6 * kMinute),
      message(Direction::In, "a", "alice", "same day", today + 10 * 60 * kMinute),
  };
  const term::Surface s = draw(state, 70, 16);
  const Rows r = rows(s);
  EXPECT_EQ(r[1], row("# everyone", "alice  ● online · tech_a · 127.0.0.1"));
  EXPECT_EQ(r[3], row("● alice", "          ── Mon 3 Feb 2025 ──"));
  EXPECT_EQ(r[4], row("", " 08:00 alice  hi there"));
  EXPECT_EQ(r[5], row("", "             ── Yesterday ──"));
  EXPECT_EQ(r[6], row("", " 22:30 you  hello ✓"));
  EXPECT_EQ(r[7], row("", "               ── Today ──"));
  EXPECT_EQ(r[8], row("", " 09:05 you  morning ✓"));
  EXPECT_EQ(r[9], row("", " 09:06 you  unsent"));
  EXPECT_EQ(r[10], row("", " 10:00 alice  same day"));

  EXPECT_EQ(at(s, 40, 3), term::attrs(term::kDim));               // separator
  EXPECT_EQ(at(s, 30, 8), term::fg(Color::DarkGray));             // "09:05 "
  EXPECT_EQ(at(s, 35, 8), term::fg(Color::DarkGray));             // its space
  EXPECT_EQ(at(s, 36, 8), term::fg(Color::Cyan, term::kBold));    // "you"
  EXPECT_EQ(at(s, 39, 8), Style{});                               // the two spaces
  EXPECT_EQ(at(s, 41, 8), Style{});                               // the text
  EXPECT_EQ(at(s, 49, 8), term::fg(Color::Green));                // " ✓"
  EXPECT_EQ(at(s, 36, 4), term::fg(Color::Yellow, term::kBold));  // "alice"
}

TEST_F(ScreenTest, LongMessagesWrapByDisplayWidthUnderTheirPrefix) {
  TuiState state = base_state();
  state.devices = {device("b", "bob", true)};
  state.selected = "b";
  const std::int64_t t = kNow - 60 * kMinute;  // 11:00
  state.histories["b"] = {
      message(Direction::In, "b", "bob", std::string(30, 'x'), t),
      message(Direction::In, "b", "bob", "abcdefghijk中文", t),      // 中 would end in cell 13
      message(Direction::In, "b", "bob", "abcdefghijke\u0301z", t),  // the mark stays with its e
      message(Direction::In, "b", "bob", "a\n\nb", t),
  };
  // Too narrow for the device list: a pane 24 cells wide, messages 23,
  // prefix "11:00 bob  " 11, text 12.
  const term::Surface s = draw(state, 26, 19);
  const Rows r = rows(s);
  auto pane = [](const std::string& text) { return "│" + fill(text, 24) + "│"; };
  const Rows expected = {
      pane("       ── Today ──"),
      pane(" 11:00 bob  xxxxxxxxxxxx"),
      pane("            xxxxxxxxxxxx"),
      pane("            xxxxxx"),
      pane(" 11:00 bob  abcdefghijk"),
      pane("            中文"),
      pane(" 11:00 bob  abcdefghijke\u0301"),
      pane("            z"),
      pane(" 11:00 bob  a"),
      pane(""),  // the empty middle line holds only the indent
      pane("            b"),
  };
  EXPECT_EQ(Rows(r.begin() + 3, r.begin() + 14), expected);
}

TEST_F(ScreenTest, OffersAndTransferBarsOfTheOpenDevice) {
  TuiState state = base_state();
  state.devices = {device("a", "alice", true)};
  state.selected = "a";
  TransferSnapshot photos =
      transfer("t1", Direction::Out, "photos", TransferState::Active, 500, 1000);
  photos.bps = 2048;
  photos.started_at = 200;
  TransferSnapshot notes = photos;
  notes.tid = "t2";
  notes.dir = Direction::In;
  notes.label = "notes.txt";
  notes.done_bytes = 0;
  notes.state = TransferState::Waiting;
  notes.started_at = 100;
  TransferSnapshot other = photos;
  other.tid = "t0";
  other.peer_id = "z";  // another device's transfer is not shown here
  state.transfers = {{"t1", photos}, {"t2", notes}, {"t0", other}};
  state.offers = {PendingOffer{"o1", "b", "bob", "a.pdf", 2048, 1}};
  set_status(state, "Files are accepted automatically");

  const term::Surface s = draw(state, 90, 16);
  const Rows r = rows(s);
  auto pane = [](const std::string& text) { return row("", text, 60); };
  EXPECT_EQ(r[3], row("● alice", " ⬇ notes.txt  ░░░░░░░░░░░░  waiting for accept…", 60));
  EXPECT_EQ(r[4], pane(" ⬆ photos  ▇▇▇▇▇▇░░░░░░  50% · 2.0 KB/s"));
  EXPECT_EQ(r[5], pane(""));
  EXPECT_EQ(r[10], pane(" ⬇ bob wants to send a.pdf (2.0 KB) — /accept or /decline"));
  EXPECT_EQ(r[11], pane(" Files are accepted automatically"));
  EXPECT_EQ(r[12], pane("┌ message alice · /help " + repeat("─", 35) + "┐"));
  EXPECT_EQ(at(s, 30, 3), term::fg(Color::Magenta));
  EXPECT_EQ(at(s, 44, 3), Style{});  // the bar
  EXPECT_EQ(at(s, 30, 10), term::fg(Color::Yellow));
  EXPECT_EQ(at(s, 30, 11), term::fg(Color::DarkGray));
  EXPECT_EQ(state.pane_height, 7u);
}

// At 70 columns the pane's text is 28 cells wide beside "HH:MM you  ".
// A file line that fills them keeps its delivery mark (the size moves
// down), and a saved path too long for a line breaks between its folders.
TEST_F(ScreenTest, AMarkIsNeverCutAndAPathBreaksAtItsSlashes) {
  TuiState state = base_state();
  state.devices = {device("b", "bob", true)};
  state.selected = "b";
  const std::int64_t t = kNow - 60 * kMinute;  // 11:00
  ChatEntry sent = message(Direction::Out, "b", "Kim", "", t, true);
  sent.kind = EntryKind::File;
  sent.file = FileSummary{"notes-v2.pdf", 2048, 1, {"/home/kim/notes-v2.pdf"}};
  ChatEntry got = message(Direction::In, "b", "bob", "", t);
  got.kind = EntryKind::File;
  got.file = FileSummary{"photos", 2048, 2, {"/home/kim/Downloads/bob__2025-02-05__photos"}};
  state.histories["b"] = {sent, got};
  const term::Surface s = draw(state, 70, 16);
  const Rows r = rows(s);
  const Rows expected = {
      row("", " 11:00 you  ⬆ sent notes-v2.pdf · 2.0"),
      row("", "            KB ✓"),
      row("", " 11:00 bob  📄 photos · 2.0 KB"),
      row("", "            saved as"),
      row("", "            /home/kim/Downloads/"),
      row("", "            bob__2025-02-05__photos"),
  };
  EXPECT_EQ(Rows(r.begin() + 4, r.begin() + 10), expected);
  EXPECT_EQ(at(s, 44, 5), term::fg(Color::Green));  // the mark
}

// An incoming offer is listed once, by its offer line, not also as a
// transfer waiting for acceptance; once accepted, its transfer line shows.
TEST_F(ScreenTest, AnIncomingOfferIsListedOnce) {
  TuiState state = base_state();
  state.devices = {device("a", "alice", true)};
  state.selected = "a";
  const TransferSnapshot notes =
      transfer("t1", Direction::In, "n.txt", TransferState::Waiting, 0, 2048);
  state.transfers = {{"t1", notes}};
  state.offers = {PendingOffer{"t1", "a", "alice", "n.txt", 2048, 1}};
  const std::string offer = " ⬇ alice wants to send n.txt (2.0 KB) — /accept or /decline";
  Rows r = rows(draw(state, 90, 16));
  EXPECT_NE(r[3].find("No messages yet."), std::string::npos) << r[3];
  EXPECT_EQ(r[10], row("", offer, 60));
  for (const std::string& line : r) EXPECT_EQ(line.find("⬇ n.txt"), std::string::npos) << line;

  // The same id from another device is another transfer: it keeps its line.
  state.transfers["t1"].peer_id = "z";
  state.transfers["t2"] = notes;
  state.offers[0].peer_id = "z";
  r = rows(draw(state, 90, 16));
  EXPECT_EQ(r[3], row("● alice", " ⬇ n.txt  ░░░░░░░░░░░░  waiting for accept…", 60));

  state.offers.clear();
  state.transfers.erase("t1");
  state.transfers["t2"].state = TransferState::Active;
  r = rows(draw(state, 90, 16));
  EXPECT_EQ(r[3], row("● alice", " ⬇ n.txt  ░░░░░░░░░░░░  0% · 0 B/s", 60));
}

TEST_F(ScreenTest, AtMostThreeOffersAreShownOldestFirst) {
  TuiState state = base_state();
  for (int i = 1; i <= 4; ++i) {
    const std::string n = std::to_string(i);
    state.offers.push_back(PendingOffer{"t" + n, "p", "peer" + n, "f" + n, 10, 1});
  }
  const Rows r = rows(draw(state, 90, 16));
  auto offer = [](int i) {
    const std::string n = std::to_string(i);
    return " ⬇ peer" + n + " wants to send f" + n + " (10 B) — /accept or /decline";
  };
  EXPECT_EQ(r[8], row("", offer(1), 60));
  EXPECT_EQ(r[9], row("", offer(2), 60));
  EXPECT_EQ(r[10], row("", offer(3), 60));
  state.offers.erase(state.offers.begin());
  const Rows after = rows(draw(state, 90, 16));
  EXPECT_EQ(after[10], row("", offer(4), 60));
}

TEST_F(ScreenTest, ScrollIsClampedToTheLinesThereAre) {
  TuiState state = base_state();
  state.devices = {device("a", "alice", true)};
  state.selected = "a";
  for (int i = 0; i < 49; ++i) {
    state.histories["a"].push_back(
        message(Direction::In, "a", "alice", "line " + std::to_string(i), kNow));
  }
  state.scroll = 100;
  const term::Surface s = draw(state, 70, 18);  // a message area of 10 rows
  EXPECT_EQ(state.pane_height, 10u);
  EXPECT_EQ(state.scroll, 40u);
  const Rows r = rows(s);
  EXPECT_EQ(r[3], row("● alice", "               ── Today ──"));
  EXPECT_EQ(r[12], row("", " 12:00 alice  line 8"));

  state.scroll = 0;
  const Rows bottom = rows(draw(state, 70, 18));
  EXPECT_EQ(bottom[3], row("● alice", " 12:00 alice  line 39"));
  EXPECT_EQ(bottom[12], row("", " 12:00 alice  line 48"));
}

TEST_F(ScreenTest, TheInputLineScrollsSidewaysToKeepTheCursorInTheBox) {
  TuiState state = base_state();
  for (int i = 0; i < 50; ++i) state.input += static_cast<char>('a' + i % 26);
  state.input += "\nz";
  state.cursor = 52;
  term::Surface s = draw(state, 70, 16);
  // 38 inner cells; the cursor at the end sits in the last one.
  EXPECT_EQ(rows(s)[13], row("", "│" + state.input.substr(15, 35) + "↵z │"));
  EXPECT_EQ(s.cursor(), (term::Position{30 + 37, 13}));
  state.cursor = 0;
  s = draw(state, 70, 16);
  EXPECT_EQ(rows(s)[13], row("", "│" + state.input.substr(0, 38) + "│"));
  EXPECT_EQ(s.cursor(), (term::Position{30, 13}));
}

TEST_F(ScreenTest, AttachmentsAreListedByTheirLastNames) {
  TuiState state = base_state();
  state.attachments = {"/tmp/some/folder/", "/", "notes.txt"};
  const term::Surface s = draw(state, 90, 16);
  const Rows r = rows(s);
  EXPECT_EQ(r[11], row("", "┌ message #everyone · /help " + repeat("─", 31) + "┐", 60));
  EXPECT_EQ(r[12], row("", "│📎 folder, /, notes.txt  (Enter sends · Esc removes)      │", 60));
  EXPECT_EQ(at(s, 30, 12), term::fg(Color::Magenta));
  EXPECT_EQ(s.cursor(), (term::Position{30, 13}));
}

TEST_F(ScreenTest, PeerTextsReachTheTerminalWithoutTheirEscapes) {
  TuiState state = base_state();
  state.devices = {device("e",
                          "\x1b]0;pwned\x07"
                          "Eve\x1b[2J",
                          true)};
  state.selected = "e";
  state.histories["e"] = {
      message(Direction::In, "e", "Eve\x1b[8m", "\x1b[31mred\x1b[0m\x07!", kNow)};
  const Rows r = rows(draw(state, 70, 16));
  EXPECT_EQ(r[1], row("# everyone", "Eve  ● online · tech_e · 127.0.0.1"));
  EXPECT_EQ(r[3], row("● Eve", "               ── Today ──"));
  EXPECT_EQ(r[4], row("", " 12:00 Eve  red\uFFFD!"));
}

// A window title and a screen clear slipped into `text` after its first
// character.
std::string with_escapes(const std::string& text) {
  const std::size_t at = text.empty() ? 0 : 1;
  return text.substr(0, at) + "\x1b]0;owned\x07\x1b[2J" + text.substr(at);
}

// The conversation with "Eve" showing at once every text that comes from
// outside: her names, technical name and address, her message and a file she
// sent, her offer, a transfer, a status line about her, a notice about a
// file (whose path and error may hold anything) and an attachment;
// or one of the overlays that show her device and the pairing link.
TuiState outside_texts(std::optional<Overlay> overlay) {
  TuiState state = base_state();
  PeerInfo eve = device("e", "Eve", true);
  eve.device_name = "Eve's laptop";
  state.devices = {eve};
  state.selected = "e";
  ChatEntry file = message(Direction::In, "e", "Eve", "", kNow);
  file.kind = EntryKind::File;
  file.text.reset();
  file.file = FileSummary{"holiday", 2048, 1, {"/home/kim/Downloads/eve__holiday"}};
  state.histories["e"] = {message(Direction::In, "e", "Eve", "hello there", kNow), file};
  state.offers = {PendingOffer{"o1", "e", "Eve", "notes.pdf", 2048, 1}};
  TransferSnapshot t;
  t.tid = "t1";
  t.peer_id = "e";
  t.label = "album";
  t.total_bytes = 1000;
  t.state = TransferState::Waiting;
  state.transfers = {{"t1", t}};
  set_status(state, "Eve declined album");
  state.notices = {"/home/kim/.config/wf/state.json could not be read (expected ident)"};
  state.attachments = {"/tmp/report.txt"};
  state.overlay = std::move(overlay);
  return state;
}

// Each such text in turn carrying escape sequences draws the same screen as
// without them.
TEST_F(ScreenTest, EveryTextFromOutsideIsDrawnWithoutItsEscapes) {
  using Text = std::function<std::string&(TuiState&)>;
  const Text name = [](TuiState& s) -> std::string& { return s.devices[0].name; };
  const Text tech = [](TuiState& s) -> std::string& { return s.devices[0].tech; };
  const Text host = [](TuiState& s) -> std::string& { return s.devices[0].host; };
  const std::optional<Overlay> none;
  const Overlay devices{Overlay::Devices{}};
  const Overlay qr{Overlay::Qr{{"█▀▀█", "█▄▄█"}, "wobblefern://add?id=e&n=Kim"}};
  struct Case {
    const char* what;
    std::optional<Overlay> overlay;
    Text text;
  };
  const Case cases[] = {
      {"name", none, name},
      {"technical name", none, tech},
      {"address", none, host},
      {"sender", none, [](TuiState& s) -> std::string& { return s.histories["e"][0].sender_name; }},
      {"message", none, [](TuiState& s) -> std::string& { return *s.histories["e"][0].text; }},
      {"file label", none,
       [](TuiState& s) -> std::string& { return s.histories["e"][1].file->label; }},
      {"saved path", none,
       [](TuiState& s) -> std::string& { return s.histories["e"][1].file->paths[0]; }},
      {"offer's sender", none, [](TuiState& s) -> std::string& { return s.offers[0].peer_name; }},
      {"offer's label", none, [](TuiState& s) -> std::string& { return s.offers[0].label; }},
      {"transfer's label", none,
       [](TuiState& s) -> std::string& { return s.transfers["t1"].label; }},
      {"status", none, [](TuiState& s) -> std::string& { return s.status->text; }},
      {"notice", none, [](TuiState& s) -> std::string& { return s.notices[0]; }},
      {"name in the devices popup", devices, name},
      {"device name in the devices popup", devices,
       [](TuiState& s) -> std::string& { return s.devices[0].device_name; }},
      {"technical name in the devices popup", devices, tech},
      {"system in the devices popup", devices,
       [](TuiState& s) -> std::string& { return s.devices[0].os; }},
      {"address in the devices popup", devices, host},
      {"pairing link", qr,
       [](TuiState& s) -> std::string& { return std::get<Overlay::Qr>(s.overlay->kind).link; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TuiState clean = outside_texts(c.overlay);
    TuiState evil = outside_texts(c.overlay);
    c.text(evil) = with_escapes(c.text(evil));
    EXPECT_EQ(rows(draw(evil, 120, 30)), rows(draw(clean, 120, 30)));
  }
  // A file's name, attached by dropping it.
  TuiState clean = outside_texts(none);
  TuiState evil = outside_texts(none);
  evil.attachments = {"/tmp/" + with_escapes("report.txt")};
  EXPECT_EQ(rows(draw(evil, 120, 30)), rows(draw(clean, 120, 30)));
}

TEST_F(ScreenTest, TheHelpOverlayIsCentredAndHidesTheCursor) {
  TuiState state = base_state();
  state.overlay = Overlay{Overlay::Help{}};
  const term::Surface s = draw(state, 80, 24);
  // 47 cells of the widest line + 4, 15 lines + 2, centred.
  const Rows p = region(s, term::Rect{14, 3, 51, 17});
  EXPECT_EQ(p[0], "┌ Help " + repeat("─", 43) + "┐");
  EXPECT_EQ(p[1], "│↑ ↓ Tab        switch conversation               │");
  EXPECT_EQ(p[4], "│drop files     onto the terminal to attach them  │");
  EXPECT_EQ(p[5], "│                                                 │");
  EXPECT_EQ(p[15], "│/peers  /quit                                    │");
  EXPECT_EQ(p[16], "└ any key closes " + repeat("─", 33) + "┘");
  EXPECT_FALSE(s.cursor().has_value());

  // Around it the screen is as it was.
  state.overlay.reset();
  const term::Surface under = draw(state, 80, 24);
  const term::Rect popup{14, 3, 51, 17};
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 80; ++x) {
      const bool inside = x >= popup.x && x < popup.right() && y >= popup.y && y < popup.bottom();
      if (!inside) {
        EXPECT_EQ(s.at(x, y), under.at(x, y)) << x << "," << y;
      }
    }
  }
}

TEST_F(ScreenTest, TheDevicesOverlayListsEveryDeviceInFields) {
  TuiState state = base_state();
  state.overlay = Overlay{Overlay::Devices{}};
  const Rows empty = region(draw(state, 80, 24), term::Rect{27, 10, 25, 3});
  EXPECT_EQ(empty[1], "│No devices found yet.  │");

  PeerInfo mum = device("abcdefghijklmnopqrstuvwxyz", "Mum", true);
  mum.device_name = "Anna's phone with a long name";
  mum.kind = DeviceKind::Phone;
  mum.tech = "anna";
  mum.blocked = true;
  PeerInfo box = device("zyxwvutsrqponmlkjihgfedcba", "box", false);
  box.tech = "box";
  box.os = "linux";
  box.host = "10.1.2.3";
  state.devices = {mum, box};
  const term::Surface s = draw(state, 120, 24);
  const std::string mum_line =
      "⊘ Mum (Anna's phone with a long name) anna             phone    127.0.0.1       "
      "abcd-efgh-ijkl";
  const std::string box_line =
      "○ box                    box              linux    10.1.2.3        zyxw-vuts-rqpo";
  const int width = static_cast<int>(term::text_width(mum_line)) + 4;
  const Rows p = region(s, term::Rect{(120 - width) / 2, 10, width, 4});
  EXPECT_EQ(p[0], "┌ Devices " + repeat("─", width - 11) + "┐");
  EXPECT_EQ(p[1], "│" + mum_line + "  │");
  EXPECT_EQ(p[2], "│" + fill(box_line, term::text_width(mum_line) + 2) + "│");
}

TEST_F(ScreenTest, AQrOverlayLargerThanTheScreenIsCut) {
  TuiState state = base_state();
  state.overlay = Overlay{Overlay::Qr{Rows(15, repeat("█", 29)), "wobblefern://add?id=x"}};
  const term::Surface big = draw(state, 80, 24);
  const Rows p = region(big, term::Rect{(80 - 33) / 2, (24 - 19) / 2, 33, 19});
  EXPECT_EQ(p[0], "┌ Scan with your phone " + repeat("─", 9) + "┐");
  EXPECT_EQ(p[15], "│" + repeat("█", 29) + "  │");
  EXPECT_EQ(p[16], "│                               │");
  EXPECT_EQ(p[17], "│wobblefern://add?id=x          │");
  EXPECT_EQ(big.at((80 - 33) / 2 + 1, (24 - 19) / 2 + 17).style, term::attrs(term::kDim));

  const Rows small = rows(draw(state, 20, 6));
  EXPECT_EQ(small, (Rows{"┌ Scan with your ph┐", "│" + repeat("█", 18) + "│",
                         "│" + repeat("█", 18) + "│", "│" + repeat("█", 18) + "│",
                         "│" + repeat("█", 18) + "│", "└ any key closes ──┘"}));
}

// Below 68 inner cells the chat pane keeps 40 and the device column
// narrows; below 14 cells of column the list is hidden and the pane takes
// the whole width. A tiny terminal keeps the pane's minimum rows.
TEST_F(ScreenTest, ANarrowTerminalNarrowsThenHidesTheDeviceList) {
  TuiState state = base_state();
  state.devices = {device("a", "alice", true)};
  const Rows narrow = rows(draw(state, 60, 12));
  EXPECT_EQ(narrow[3], "│● alice" + std::string(10, ' ') + "│" +
                           fill("Messages here go to every online device.", 40) + "│");
  const Rows narrowest = rows(draw(state, 56, 12));
  EXPECT_EQ(narrowest[3], "│● alice" + std::string(6, ' ') + "│" +
                              fill("Messages here go to every online device.", 40) + "│");
  const Rows hidden = rows(draw(state, 55, 12));
  EXPECT_EQ(hidden[1], "│" + fill("# everyone  · 1 online", 53) + "│");
  EXPECT_EQ(hidden[3], "│      Messages here go to every online device.       │");

  state.devices.clear();
  const term::Surface s = draw(state, 20, 6);
  EXPECT_EQ(rows(s),
            (Rows{"┌── standalone ────┐", "│# everyone  · 0 on│", "│Messages here go t│",
                  "│                  │", "│                  │", "└──────────────────┘"}));
  EXPECT_EQ(state.pane_height, 3u);
}

TEST_F(ScreenTest, ALargeTerminal) {
  TuiState state = base_state();
  state.devices = {device("a", "alice", true)};
  const term::Surface s = draw(state, 300, 80);
  const Rows r = rows(s);
  EXPECT_EQ(r[0], "┌ Wobblefern ── you: Kim (kim) · abcd-efgh-ijkl · standalone " +
                      repeat("─", 238) + "┐");
  const std::string gap(115, ' ');
  EXPECT_EQ(r[3], "│● alice" + std::string(20, ' ') + "│" + gap +
                      "Messages here go to every online device." + gap + "│");
  EXPECT_EQ(r[1], "│" + fill("# everyone", 27) + "│" + fill("# everyone  · 1 online", 270) + "│");
  EXPECT_EQ(r[76],
            "│" + std::string(27, ' ') + "│┌ message #everyone · /help " + repeat("─", 241) + "┐│");
  EXPECT_EQ(r[79], "└" + repeat("─", 298) + "┘");
  EXPECT_EQ(state.pane_height, 72u);
  EXPECT_EQ(s.cursor(), (term::Position{30, 77}));
}

// The node's messages applied to the state as the screen's loop applies
// them.
void apply(TuiState& state, std::vector<Event> events) {
  auto rt = Runtime::create(1);
  ASSERT_TRUE(rt.ok());
  (*rt)->block_on([&]() -> asio::awaitable<void> {
    for (Event& e : events)
      (void)co_await handle_backend_msg(state, BackendMsg::event(std::move(e)));
  }());
}

std::size_t rows_with(const Rows& rows, const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(rows.begin(), rows.end(),
                    [&](const std::string& r) { return r.find(text) != std::string::npos; }));
}

// `block` on consecutive rows, once: each row holds its text.
void expect_block(const Rows& rows, const Rows& block) {
  ASSERT_EQ(rows_with(rows, block[0]), 1u) << block[0];
  std::size_t at = 0;
  while (rows[at].find(block[0]) == std::string::npos) ++at;
  for (std::size_t i = 1; i < block.size(); ++i) {
    ASSERT_LT(at + i, rows.size());
    EXPECT_NE(rows[at + i].find(block[i]), std::string::npos) << rows[at + i] << " / " << block[i];
  }
}

// The screen as the user met it at 120, 70 and 40 columns: Kim's own names
// make a long title; ana-laptop sent a folder before (saved under a long
// name) and offers another, which Kim accepts. The offer is shown once,
// with its answer readable, and nothing of it stays once answered; the
// transfer's rate keeps its unit; the title keeps the mode; the saved name
// breaks between its parts. At 40 columns the conversation takes the whole
// width.
TEST_F(ScreenTest, AtEachWidthTheOfferHintBarTitleAndNamesStayReadable) {
  const std::string size = "(" + format_size(289792) + ")";
  struct Look {
    int width;
    std::string title;
    Rows offer, saved, bar;
  };
  const Look looks[] = {
      {120,
       " Wobblefern ── you: kim-desktop (kim_desktop) · abcd-efgh-ijkl · standalone ",
       {" ⬇ ana-laptop wants to send Fotos (4 files) " + size + " — /accept or /decline"},
       {"saved as /home/kim/Downloads/ana_laptop__2026-12-15__Fotos"},
       {" ⬇ Fotos (4 files)  ▇▇▇▇▇░░░░░░░  44% · 208 KB/s"}},
      {70,
       " Wobblefern ── you: kim-desktop (kim_desktop) · standalone ",
       {" ⬇ ana-laptop wants to send Fotos (4", "│   files) " + size + " — /accept or /decline"},
       {"saved as", "/home/kim/Downloads/", "ana_laptop__", "2026-12-15__Fotos"},
       {" ⬇ Fotos (4 files)  ▇▇▇▇▇░░░░░░░", "│   44% · 208 KB/s"}},
      {40,
       "── you: kim-desktop · standalone ",
       {" ⬇ ana-laptop wants to send Fotos (4", "│   files) " + size + " —",
        "│   /accept or /decline"},
       {"saved as", "/home/kim/", "Downloads/", "ana_laptop__", "2026-12-15__Fotos"},
       {" ⬇ Fotos (4 files)  ▇▇▇▇▇░░░░░░░", "│   44% · 208 KB/s"}},
  };
  for (const Look& look : looks) {
    const int width = look.width;
    SCOPED_TRACE(width);
    TuiState state = base_state();
    state.settings.display_name = "kim-desktop";
    state.settings.technical_name = "kim_desktop";
    state.devices = {device("a", "ana-laptop", true)};
    state.selected = "a";
    ChatEntry got = message(Direction::In, "a", "ana-laptop", "", kNow - 60 * kMinute);
    got.kind = EntryKind::File;
    got.file = FileSummary{"Fotos", 2048, 2, {"/home/kim/Downloads/ana_laptop__2026-12-15__Fotos"}};
    state.histories["a"] = {got};
    TransferSnapshot incoming =
        transfer("t1", Direction::In, "Fotos (4 files)", TransferState::Waiting, 0, 289792);
    incoming.started_at = kNow;
    apply(state,
          {Event::Transfer{incoming},
           Event::Offer{PendingOffer{"t1", "a", "ana-laptop", "Fotos (4 files)", 289792, 4}}});
    const Rows asked = rows(draw(state, width, 24));
    EXPECT_TRUE(asked[0].starts_with("┌" + look.title + "─")) << asked[0];
    EXPECT_TRUE(asked[0].ends_with("─┐")) << asked[0];
    EXPECT_EQ(rows_with(asked, "wants to send"), 1u);
    expect_block(asked, look.offer);
    expect_block(asked, look.saved);
    EXPECT_EQ(rows_with(asked, "Fotos (4 files)  ▇"), 0u);  // the offer's line asks about it
    if (width == 40) {
      EXPECT_TRUE(asked[1].starts_with("│ana-laptop  ● online")) << asked[1];
    }

    incoming.state = TransferState::Active;
    incoming.done_bytes = 127600;  // 44 %
    incoming.bps = 212992;
    apply(state, {Event::OfferClosed{"t1"}, Event::Transfer{incoming}});
    const Rows answered = rows(draw(state, width, 24));
    for (const char* gone : {"wants to send", "/accept", "/decline"})
      EXPECT_EQ(rows_with(answered, gone), 0u) << gone;
    expect_block(answered, look.bar);
  }
}

// A key press handled as the screen's loop handles it.
void press_a_key(TuiState& state) {
  auto rt = Runtime::create(1);
  ASSERT_TRUE(rt.ok());
  (*rt)->block_on([&]() -> asio::awaitable<void> {
    term::TerminalEvent right = term::key(term::KeyCode::Right);
    co_await handle_terminal_event(state, std::move(right));
  }());
}

// The notices a node started on a folder with a damaged config.json and
// state.json gives, at a folder's usual place.
std::vector<std::string> damaged_folder_notices() {
  const std::string dir = "/home/kim/.local/share/Wobblefern/v2/";
  return {damaged_file_notice(dir + "config.json",
                              Error("EOF while parsing an object at line 1 column 14"),
                              kDamagedConfigConsequence, dir + "config.damaged.json"),
          damaged_file_notice(dir + "state.json", Error("expected ident at line 1 column 2"),
                              kDamagedStateConsequence, dir + "state.damaged.json")};
}

// Both notices of a damaged folder, whole, under the conversation and above
// the status line, at 120, 70 and 40 columns; on a shorter screen as many
// whole ones as fit, and on the smallest the first one's start. The
// status line and the input box keep their place at the bottom in each.
TEST_F(ScreenTest, NoticesAreShownWholeAndTheInputBoxKeepsItsPlace) {
  const std::vector<std::string> notices = damaged_folder_notices();
  struct Look {
    int width, height;
    std::size_t whole;  // notices shown whole
    bool cut;           // the first shown only in part
  };
  const Look looks[] = {{120, 24, 2, false},
                        {70, 24, 2, false},
                        {40, 24, 2, false},
                        {70, 16, 1, false},
                        {40, 10, 0, true}};
  for (const Look& look : looks) {
    SCOPED_TRACE(std::to_string(look.width) + "x" + std::to_string(look.height));
    TuiState state = base_state();
    state.devices = {device("a", "alice", true)};
    state.histories["everyone"] = {message(Direction::In, "everyone", "alice", "hello", kNow)};
    state.notices = notices;
    set_status(state, "No background service; running standalone until you quit.");
    const term::Surface s = draw(state, look.width, look.height);
    const int left = look.width >= 56 ? 29 : 1;  // beside the device list, if any
    const term::Rect pane_area{left, 1, look.width - 1 - left, look.height - 2};
    const Rows pane = region(s, pane_area);
    EXPECT_EQ(state.notices_shown, look.whole);
    const Rows shown = notices_in(pane);
    ASSERT_EQ(shown.size(), look.cut ? 1 : look.whole) << ::testing::PrintToString(pane);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (!look.cut) {
        EXPECT_EQ(shown[i], without_blanks(notices[i])) << ::testing::PrintToString(pane);
      } else {
        EXPECT_TRUE(without_blanks(notices[i]).starts_with(shown[i]));
        EXPECT_NE(shown[i], without_blanks(notices[i]));
      }
    }
    const auto first = std::find_if(pane.begin(), pane.end(),
                                    [](const std::string& r) { return r.starts_with(" ! "); });
    EXPECT_EQ(at(s, left, static_cast<int>(first - pane.begin()) + 1), term::fg(Color::Yellow));
    // The status line, then the input box on the last three rows.
    const std::size_t n = pane.size();
    EXPECT_TRUE(pane[n - 4].starts_with(" No background")) << pane[n - 4];
    EXPECT_TRUE(pane[n - 3].starts_with("┌ message #everyone · /help ─")) << pane[n - 3];
    EXPECT_TRUE(pane[n - 1].starts_with("└─")) << pane[n - 1];
    EXPECT_EQ(s.cursor(), (term::Position{left + 1, look.height - 3}));

    // A key press takes away what was shown; the rest shows in its place
    // (of a notice cut short, its rest: see the test after this one).
    press_a_key(state);
    EXPECT_EQ(state.notices.size(), notices.size() - look.whole);
    if (!state.notices.empty() && !look.cut) {
      const Rows next = region(draw(state, look.width, look.height), pane_area);
      EXPECT_EQ(notices_in(next), Rows{without_blanks(notices[look.whole])});
    }
  }
}

// The notices of a damaged config.json and state.json in a data folder
// with a long name.
std::vector<std::string> long_folder_notices() {
  const std::string dir =
      "/home/kim/.local/share/Wobblefern/v2/a-data-folder-with-a-rather-long-name/";
  return {damaged_file_notice(dir + "config.json",
                              Error("EOF while parsing an object at line 1 column 14"),
                              kDamagedConfigConsequence, dir + "config.damaged.json"),
          damaged_file_notice(dir + "state.json", Error("expected ident at line 1 column 2"),
                              kDamagedStateConsequence, dir + "state.damaged.json")};
}

// The chat pane of a screen `width` x `height`: beside the device list, or
// the whole inside of the frame when the list is hidden.
term::Rect pane_of(int width, int height) {
  const int left = width >= 56 ? 29 : 1;
  return term::Rect{left, 1, width - 1 - left, height - 2};
}

// What the notices on `s` read, without blanks: the yellow rows of the
// pane `area` (nothing else there is yellow without offers).
std::string notices_read_on(const term::Surface& s, term::Rect area) {
  const Rows pane = region(s, area);
  std::string out;
  for (int y = 0; y < area.height; ++y) {
    if (at(s, area.x, area.y + y) == term::fg(Color::Yellow))
      out += without_blanks(pane[static_cast<std::size_t>(y)]);
  }
  return out;
}

// A notice taller than the rows there are for it is shown a part at a
// time: each key press moves on to its next part (the rows go on under its
// mark, with none of their own), and it goes with the press after its last
// part was shown; the next notice follows. The parts read in turn are the
// notices exactly, nothing left out and nothing twice, also when the
// screen is resized between them; the status line and the input box keep
// their rows.
TEST_F(ScreenTest, ANoticeTallerThanItsRoomIsShownAPartAtATime) {
  const std::vector<std::string> notices = long_folder_notices();
  const std::string expected =
      without_blanks("! " + notices[0]) + without_blanks("! " + notices[1]);
  struct Case {
    std::string name;
    std::vector<std::pair<int, int>> sizes;  // at each drawing, the last one kept
  };
  const std::vector<Case> cases = {
      {"50x16", {{50, 16}}},
      {"40x10", {{40, 10}}},
      {"wider after its first part", {{40, 10}, {70, 12}}},
      {"narrower after its first part", {{70, 12}, {40, 10}}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    TuiState state = base_state();
    state.notices = notices;
    set_status(state, "No background service; running standalone until you quit.");
    std::vector<std::string> parts;
    for (std::size_t i = 0; !state.notices.empty() && i < 20; ++i) {
      const auto [width, height] = t.sizes[std::min(i, t.sizes.size() - 1)];
      const term::Surface s = draw(state, width, height);
      const Rows pane = region(s, pane_of(width, height));
      parts.push_back(notices_read_on(s, pane_of(width, height)));
      const std::size_t n = pane.size();
      EXPECT_TRUE(pane[n - 4].starts_with(" No background")) << pane[n - 4];
      EXPECT_TRUE(pane[n - 3].starts_with("┌ message #everyone · /help ─")) << pane[n - 3];
      EXPECT_EQ(s.cursor(), (term::Position{pane_of(width, height).x + 1, height - 3}));
      press_a_key(state);
    }
    EXPECT_TRUE(state.notices.empty());
    std::string read;
    for (const std::string& part : parts) read += part;
    EXPECT_EQ(read, expected) << ::testing::PrintToString(parts);
    // The first notice did not fit: its first part ends before the kept
    // copy's name, which a later part shows.
    ASSERT_GE(parts.size(), 2u);
    EXPECT_EQ(parts[0].find("config.damaged.json"), std::string::npos) << parts[0];
    EXPECT_FALSE(parts[1].starts_with("!")) << parts[1];
  }
}

// How a notice reads at 70 columns: wrapped under its mark, its paths
// broken between their folders.
TEST_F(ScreenTest, ANoticeWrapsUnderItsMark) {
  TuiState state = base_state();
  state.notices = {damaged_folder_notices()[0]};
  const Rows r = rows(draw(state, 70, 24));
  const Rows expected = {
      row("", " ! /home/kim/.local/share/Wobblefern/v2/"),
      row("", "   config.json could not be read (EOF"),
      row("", "   while parsing an object at line 1"),
      row("", "   column 14); the default settings are"),
      row("", "   in use. Its old bytes are kept in"),
      row("", "   /home/kim/.local/share/Wobblefern/v2/"),
      row("", "   config.damaged.json."),
      row("", ""),  // the status line
      row("", "┌ message #everyone · /help ───────────┐"),
  };
  EXPECT_EQ(Rows(r.begin() + 12, r.begin() + 21), expected);
}

TEST(ConversationIds, EveryoneFirstThenEachDevice) {
  const std::vector<PeerInfo> devices = {testing::device("a", "A", true),
                                         testing::device("b", "B", false),
                                         testing::device("c", "C", true)};
  EXPECT_EQ(conversation_ids(devices), (Rows{"everyone", "a", "b", "c"}));
  EXPECT_EQ(conversation_ids({}), Rows{"everyone"});
}

}  // namespace
}  // namespace wf::tui
