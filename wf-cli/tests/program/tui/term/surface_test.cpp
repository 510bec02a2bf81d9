#include "tui/term/surface.h"

#include <gtest/gtest.h>

namespace wf::term {
namespace {

TEST(Surface, PutTextStopsAtTheWidthAndLeavesOutAWideCharacterThatWouldNotFit) {
  Surface s(6, 1);
  EXPECT_EQ(s.put_text(0, 0, "ab中文", {}, 5), 4);  // "文" would need cells 4 and 5
  EXPECT_EQ(s.row_text(0), "ab中  ");
  EXPECT_TRUE(s.at(3, 0).is_continuation());
  EXPECT_EQ(s.put_text(4, 0, "xyz", {}, 10), 2);  // the surface's edge
  EXPECT_EQ(s.row_text(0), "ab中xy");
}

TEST(Surface, ControlCharactersNeverEnterACell) {
  Surface s(10, 1);
  s.put_text(0, 0, "a\x1b[2Jb\r\n\x07\u009bc", {}, 10);
  EXPECT_EQ(s.row_text(0), "a[2Jbc    ");
}

// Bidirectional format characters take no cell, but they must not join
// the cell before as zero-width marks do: written to the terminal, they
// would turn the rest of the line around.
TEST(Surface, BidirectionalFormatCharactersNeverEnterACell) {
  for (const char* c : {"\u061C", "\u200E", "\u200F", "\u202A", "\u202B", "\u202C", "\u202D",
                        "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"}) {
    Surface s(6, 1);
    EXPECT_EQ(s.put_text(0, 0, std::string("ab") + c + "cd" + c, {}, 6), 4) << c;
    EXPECT_EQ(s.row_text(0), "abcd  ") << c;
    EXPECT_EQ(s.at(1, 0).symbol, "b") << c;
    EXPECT_EQ(s.at(3, 0).symbol, "d") << c;
  }
}

TEST(Surface, ZeroWidthMarksJoinTheCellBefore) {
  Surface s(4, 1);
  EXPECT_EQ(s.put_text(0, 0, "\u0301e\u0301x", {}, 4), 2);  // a leading mark has nothing to join
  EXPECT_EQ(s.at(0, 0).symbol, "e\u0301");
  EXPECT_EQ(s.row_text(0), "e\u0301x  ");
}

TEST(Surface, WritingOverHalfAWideCharacterBlanksTheOtherHalf) {
  Surface s(6, 1);
  s.put_text(1, 0, "中", {}, 6);
  s.put_text(2, 0, "x", {}, 1);  // over the second half: the head goes
  EXPECT_EQ(s.row_text(0), "  x   ");
  s.put_text(1, 0, "中", {}, 6);
  EXPECT_EQ(s.row_text(0), " 中   ");
  s.put_text(1, 0, "y", {}, 1);  // over the head: the second half goes
  EXPECT_EQ(s.row_text(0), " y    ");
  s.put_text(1, 0, "中文", {}, 6);
  s.put_text(2, 0, "字", {}, 2);  // straddles both: both neighbours are blanked
  EXPECT_EQ(s.row_text(0), "  字  ");
  for (int x = 0; x < 6; ++x) {
    if (s.at(x, 0).is_continuation()) {
      EXPECT_NE(s.at(x - 1, 0).symbol, " ") << x;
    }
  }
}

TEST(Surface, ClearResetsCellsAndStylesInsideTheAreaOnly) {
  Surface s(5, 2);
  const Style bold = attrs(kBold);
  s.put_text(0, 0, "abcde", bold, 5);
  s.put_text(0, 1, "a中de", bold, 5);
  s.clear(Rect{2, 0, 2, 2});
  EXPECT_EQ(s.row_text(0), "ab  e");
  EXPECT_EQ(s.row_text(1), "a   e");  // the wide character cut by the edge is gone whole
  EXPECT_EQ(s.at(2, 0), Cell{});
  EXPECT_EQ(s.at(0, 0).style, bold);
}

}  // namespace
}  // namespace wf::term
