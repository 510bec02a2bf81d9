#include "tui/message_lines.h"

#include <gtest/gtest.h>

#include "screen_fixture.h"
#include "store/ids_and_text.h"

namespace wf::tui {
namespace {

using Lines = std::vector<std::string>;

TEST(WrapText, LaysWordsGreedilyByDisplayWidth) {
  struct Case {
    std::string body;
    int width;
    Lines expected;
    int room = 0;  // cells the last line leaves free
  };
  const Case cases[] = {
      {"", 12, {""}},
      {std::string(30, 'a'), 12, {std::string(12, 'a'), std::string(12, 'a'), std::string(6, 'a')}},
      {"a\n\nb", 12, {"a", "", "b"}},
      {"hello world foo", 11, {"hello world", "foo"}},
      {"hello world", 10, {"hello", "world"}},
      {"hi verylongword", 6, {"hi", "verylo", "ngword"}},
      {"  lead\n  again", 12, {"lead", "again"}},  // blanks at the start of a part drop out
      {"a  b ", 12, {"a  b "}},                    // inner and trailing blanks stay
      {"ab中文", 5, {"ab中", "文"}},               // a wide character never straddles the edge
      {"abcde\u0301f", 5, {"abcde\u0301", "f"}},   // a combining mark stays on its letter's line
      {"中文字", 4, {"中文", "字"}},
      // A word that must break breaks after its last "/" that fits, so a
      // path keeps its names whole; a leading "/" is no place to break.
      {"saved as /home/kim/Downloads/photos", 16, {"saved as", "/home/kim/", "Downloads/photos"}},
      {"/abcdefghij", 5, {"/abcd", "efghi", "j"}},
      {"see http://a.b/cc/dd", 10, {"see", "http://", "a.b/cc/dd"}},
      // A name without "/" breaks after its last "_", else its last "-" or
      // ".", before a word is broken where the line is full.
      {"ana_laptop__2026-12-15__Fotos", 21, {"ana_laptop__", "2026-12-15__Fotos"}},
      {"saved as /home/kim/Downloads/ana_laptop__2026-12-15__Fotos",
       21,
       {"saved as", "/home/kim/Downloads/", "ana_laptop__", "2026-12-15__Fotos"}},
      {"notes-v2.final.pdf", 10, {"notes-v2.", "final.pdf"}},
      {"fresh-laptop", 8, {"fresh-", "laptop"}},
      {"_abcdefgh", 5, {"_abcd", "efgh"}},
      // Room for a mark after the last word: it moves down, or a word too
      // long for any line breaks one character earlier.
      {"hello world", 12, {"hello world"}, 1},
      {"hello world", 12, {"hello", "world"}, 2},
      {"abcdef", 6, {"abcde", "f"}, 2},
      {"a\nb c", 3, {"a", "b", "c"}, 2},  // only the body's last line keeps room
  };
  for (const Case& c : cases) EXPECT_EQ(wrap_text(c.body, c.width, c.room), c.expected) << c.body;
}

TEST(ProgressBar, FillsTwelfthsRoundedHalfAwayFromZero) {
  struct Case {
    std::uint64_t done, total;
    int filled;
  };
  const Case cases[] = {
      {0, 0, 12}, {0, 100, 0},    {50, 100, 6},   {1, 24, 1},  // 0.5 rounds up
      {1, 25, 0}, {100, 100, 12}, {300, 100, 12},
  };
  for (const Case& c : cases) {
    std::string expected;
    for (int i = 0; i < 12; ++i) expected += i < c.filled ? "▇" : "░";
    EXPECT_EQ(progress_bar(c.done, c.total), expected) << c.done << "/" << c.total;
  }
}

TEST(EntryLines, FileRecordsShowTheirLabelSizeAndWhereTheyWereSaved) {
  testing::LocalZone zone;
  ChatEntry in;
  in.kind = EntryKind::File;
  in.dir = Direction::In;
  in.sender_name = "bob";
  in.file = FileSummary{"2 photos", 2048, 2, {"/home/kim/Downloads/bob__2025-02-05__photos"}};
  in.ts = testing::kNow;
  ChatEntry out = in;
  out.dir = Direction::Out;
  out.delivered = true;  // file records carry no mark
  auto texts = [](const std::vector<PaneLine>& lines) {
    Lines joined;
    for (const PaneLine& l : lines) {
      std::string text;
      for (const term::Span& s : l.line) text += s.text;
      joined.push_back(text);
    }
    return joined;
  };
  EXPECT_EQ(texts(entry_lines({in, out}, 80, testing::kNow)),
            (Lines{"── Today ──", "12:00 bob  📄 2 photos · 2.0 KB",
                   "           saved as /home/kim/Downloads/bob__2025-02-05__photos",
                   "12:00 you  ⬆ sent 2 photos · 2.0 KB ✓"}));
}

TEST(TransferLines, EachStateHasItsText) {
  struct Case {
    TransferState state;
    std::uint64_t done, total;
    std::string text;
  };
  const Case cases[] = {
      {TransferState::Queued, 0, 10, "queued"},
      {TransferState::Connecting, 0, 10, "connecting…"},
      {TransferState::Waiting, 0, 10, "waiting for accept…"},
      {TransferState::Interrupted, 5, 10, "interrupted — resumes automatically"},
      {TransferState::Active, 999, 1000, "99% · 1.5 KB/s"},  // whole percents, rounded down
      {TransferState::Active, 0, 0, "0% · 1.5 KB/s"},
      {TransferState::Done, 10, 10, "100% · 1.5 KB/s"},
  };
  for (const Case& c : cases) {
    TransferSnapshot t;
    t.peer_id = "a";
    t.label = "photos";
    t.state = c.state;
    t.done_bytes = c.done;
    t.total_bytes = c.total;
    t.bps = 1536;
    const std::vector<PaneLine> lines = transfer_lines({{"t", t}}, "a", {}, 80);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].line[2].text, "  " + c.text) << c.text;
  }
  EXPECT_TRUE(transfer_lines({}, "everyone", {}, 80).empty());
}

std::string text_of(const term::Line& line) {
  std::string text;
  for (const term::Span& s : line) text += s.text;
  return text;
}

// However narrow the lines, the state (a percentage with its rate's unit)
// is never cut: the label gives way first, down to 8 cells, then the state
// moves under it.
TEST(TransferLines, TheStateKeepsItsUnitInANarrowPane) {
  TransferSnapshot t;
  t.peer_id = "a";
  t.dir = Direction::In;
  t.label = "Fotos (4 files)";
  t.state = TransferState::Active;
  t.done_bytes = 4400;
  t.total_bytes = 10000;
  t.bps = 212992;
  const std::string bar = "▇▇▇▇▇░░░░░░░";
  const std::string state = "  44% · " + format_rate(t.bps);
  struct Case {
    int width;
    Lines expected;
  };
  const Case cases[] = {
      {60, {"⬇ Fotos (4 files)  " + bar + state}},
      {47, {"⬇ Fotos (4 files)  " + bar + state}},  // exactly
      {46, {"⬇ Fotos (4 file…  " + bar + state}},
      {40, {"⬇ Fotos (…  " + bar + state}},  // 8 cells of label
      {39, {"⬇ Fotos (4 files)  " + bar, state}},
      {25, {"⬇ Fotos (4…  " + bar, state}},
  };
  for (const Case& c : cases) {
    Lines got;
    for (const PaneLine& l : transfer_lines({{"t", t}}, "a", {}, c.width))
      got.push_back(text_of(l.line));
    EXPECT_EQ(got, c.expected) << c.width;
  }
}

// A transfer that stopped says why, whole, even in a narrow pane: a user
// whose own disk is full reads it on the row.
TEST(TransferLines, AStoppedTransferSaysWhy) {
  const std::string no_room = "not enough free disk space on the receiving device";
  const std::string bar = "▇▇▇░░░░░░░░░";
  struct Case {
    TransferState state;
    std::optional<std::string> error;
    int width;
    Lines expected;
  };
  const Case cases[] = {
      {TransferState::Interrupted,
       no_room,
       120,
       {"⬇ tree  " + bar + "  interrupted: " + no_room + " — resumes automatically"}},
      {TransferState::Interrupted,
       no_room,
       60,
       {"⬇ tree  " + bar, "  interrupted: not enough free disk space on the receiving",
        "  device — resumes automatically"}},
      {TransferState::Interrupted,
       std::nullopt,
       60,
       {"⬇ tree  " + bar + "  interrupted — resumes automatically"}},
      {TransferState::Rejected, no_room, 120, {"⬇ tree  " + bar + "  refused: " + no_room}},
      {TransferState::Rejected,
       std::string("declined\x1b[2J"),
       60,
       {"⬇ tree  " + bar + "  refused: declined"}},
  };
  for (const Case& c : cases) {
    TransferSnapshot t;
    t.peer_id = "a";
    t.dir = Direction::In;
    t.label = "tree";
    t.state = c.state;
    t.error = c.error;
    t.done_bytes = 25;
    t.total_bytes = 100;
    Lines got;
    for (const PaneLine& l : transfer_lines({{"t", t}}, "a", {}, c.width))
      got.push_back(text_of(l.line));
    EXPECT_EQ(got, c.expected) << c.width << " " << c.error.value_or("");
  }
}

// An offer is wrapped like a message, under its text, and keeps
// "/accept or /decline" whole.
TEST(OfferLines, WrapWithTheAnswerWhole) {
  const PendingOffer offer{"t1", "a", "ana-laptop", "Fotos (4 files)", 289792, 4};
  const std::string size = "(" + format_size(289792) + ")";
  struct Case {
    int width;
    Lines expected;
  };
  const Case cases[] = {
      {120, {" ⬇ ana-laptop wants to send Fotos (4 files) " + size + " — /accept or /decline"}},
      {40,
       {" ⬇ ana-laptop wants to send Fotos (4", "   files) " + size + " — /accept or /decline"}},
      {30,
       {" ⬇ ana-laptop wants to send", "   Fotos (4 files) " + size + " —",
        "   /accept or /decline"}},
  };
  for (const Case& c : cases) {
    Lines got;
    for (const term::Line& l : offer_lines(offer, c.width)) got.push_back(text_of(l));
    EXPECT_EQ(got, c.expected) << c.width;
  }
}

}  // namespace
}  // namespace wf::tui
