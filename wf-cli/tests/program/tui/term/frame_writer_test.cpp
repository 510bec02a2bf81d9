/*
 * Compares the exact bytes a FrameWriter returns for a series of surfaces. The writer remembers
 * what it last rendered, so each result depends on the earlier calls on the same object: a first
 * render, a new size or an invalidate repaints in full, and otherwise only the difference comes
 * out. Positions in the expected sequences are row then column counted from 1, while a surface
 * takes x then y counted from 0.
 */
#include "tui/term/frame_writer.h"

#include <gtest/gtest.h>

namespace wf::term {
namespace {

// The style is reset before the erase because a terminal may fill erased cells with the current
// background colour.
constexpr const char* kClear = "\x1b[0m\x1b[2J";

Surface with_text(int width, int height, int x, int y, const char* text, Style style = {}) {
  Surface s(width, height);
  s.put_text(x, y, text, style, width);
  return s;
}

TEST(FrameWriter, TheFirstFrameClearsAndWritesOnlyWhatIsNotBlank) {
  FrameWriter w;
  Surface s = with_text(80, 24, 2, 1, "hi");
  s.put_text(0, 3, "x", fg(Color::Green, kBold), 1);
  // The text at x 2, y 1 is addressed as 2;3, and the closing ?25l hides the cursor because this
  // surface sets none.
  EXPECT_EQ(w.render(s), std::string(kClear) + "\x1b[2;3Hhi\x1b[4;1H\x1b[0;1;32mx\x1b[0m\x1b[?25l");
}

TEST(FrameWriter, AOneCharacterChangeWritesOnlyThatCell) {
  FrameWriter w;
  Surface s = with_text(300, 80, 0, 0, std::string(300, 'a').c_str());
  for (int y = 1; y < 80; ++y)
    s.put_text(0, y, std::string(300, 'b').c_str(), fg(Color::Cyan), 300);
  (void)w.render(s);
  EXPECT_EQ(w.render(s), "");  // nothing changed, nothing written

  s.put_text(41, 17, "c", fg(Color::Cyan), 1);
  const std::string diff = w.render(s);
  EXPECT_EQ(diff, "\x1b[18;42H\x1b[0;36mc\x1b[0m");
  // Eight bytes of cursor move, seven of style, the letter and a four-byte reset make 20, however
  // large the surface is.
  EXPECT_EQ(diff.size(), 20u);

  s.put_text(41, 17, "d", fg(Color::Cyan), 1);
  s.put_text(42, 17, "e", fg(Color::Cyan), 1);  // a neighbour follows without moving the cursor
  EXPECT_EQ(w.render(s), "\x1b[18;42H\x1b[0;36mde\x1b[0m");
}

TEST(FrameWriter, AWideCharacterIsWrittenOnceAndMovesTheCursorTwoCells) {
  FrameWriter w;
  Surface s(10, 1);
  (void)w.render(s);
  s.put_text(0, 0, "中x", {}, 10);
  EXPECT_EQ(w.render(s), "\x1b[1;1H中x");
  s.put_text(0, 0, "ab", {}, 10);  // both halves replaced
  // The x in cell 2 is still there, so only cells 0 and 1 are sent.
  EXPECT_EQ(w.render(s), "\x1b[1;1Hab");
}

TEST(FrameWriter, TheCursorIsPlacedShownAndHiddenOnlyWhenThatChanges) {
  FrameWriter w;
  Surface s(10, 3);
  s.set_cursor(Position{3, 2});
  EXPECT_EQ(w.render(s), std::string(kClear) + "\x1b[3;4H");  // a terminal starts with it shown
  EXPECT_EQ(w.render(s), "");
  s.put_text(0, 0, "a", {}, 1);
  EXPECT_EQ(w.render(s), "\x1b[1;1Ha\x1b[3;4H");  // writing moved it: put back
  s.set_cursor(std::nullopt);
  EXPECT_EQ(w.render(s), "\x1b[?25l");
  s.set_cursor(Position{0, 1});
  EXPECT_EQ(w.render(s), "\x1b[2;1H\x1b[?25h");
}

TEST(FrameWriter, ANewSizeOrInvalidateRepaintsEverything) {
  FrameWriter w;
  Surface small = with_text(5, 2, 0, 0, "ab");
  (void)w.render(small);
  Surface wide = with_text(6, 2, 0, 0, "ab");
  EXPECT_EQ(w.render(wide), std::string(kClear) + "\x1b[1;1Hab");
  w.invalidate();
  EXPECT_EQ(w.render(wide), std::string(kClear) + "\x1b[1;1Hab");
}

TEST(Sgr, SetsExactlyTheStyleFromAReset) {
  EXPECT_EQ(sgr(Style{}), "\x1b[0m");
  EXPECT_EQ(sgr(fg(Color::DarkGray)), "\x1b[0;90m");
  EXPECT_EQ(sgr(Style{Color::Yellow, Color::Magenta, kBold | kDim | kReversed}),
            "\x1b[0;1;2;7;33;45m");
}

}  // namespace
}  // namespace wf::term
