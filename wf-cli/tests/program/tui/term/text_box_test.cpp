/*
 * Draws styled lines and bordered boxes on small surfaces, then reads back the cells, styles and
 * returned values.
 */
#include "tui/term/box.h"
#include "tui/term/text.h"

#include <gtest/gtest.h>

namespace wf::term {
namespace {

TEST(DrawLine, SpansKeepTheirStylesAndAreCutAtTheRightEdge) {
  Surface s(8, 1);
  const Line line{Span{"ab", attrs(kBold)}, Span{"cdefgh", fg(Color::Green)}};
  // Eight letters meet an area six cells wide from column 1: ab fills columns 1 and 2, cdef fills
  // 3 to 6, and column 7 stays untouched.
  EXPECT_EQ(draw_line(s, Rect{1, 0, 6, 1}, line), 6);
  EXPECT_EQ(s.row_text(0), " abcdef ");
  EXPECT_EQ(s.at(2, 0).style, attrs(kBold));
  EXPECT_EQ(s.at(3, 0).style, fg(Color::Green));
  EXPECT_EQ(s.at(7, 0).style, Style{});
}

TEST(DrawLine, CentresInTheAreaWithTheOddCellOnTheRight) {
  struct Case {
    const char* text;
    const char* row;
  };
  // For abc, 8 - 3 leaves 5 spare cells, 2 on the left and 3 on the right.
  const Case cases[] = {
      {"ab", "   ab   "},
      {"abc", "  abc   "},
      {"中", "   中   "},
      {"abcdefghij", "abcdefgh"},  // wider than the area: from its left edge
  };
  for (const Case& c : cases) {
    Surface s(8, 1);
    draw_line(s, s.area(), Line{Span{c.text, {}}}, Align::Center);
    EXPECT_EQ(s.row_text(0), c.row) << c.text;
  }
}

TEST(DrawBox, BordersOnChosenSidesWithTitlesCutAtTheCorners) {
  Surface s(12, 4);
  Box box;
  box.title = Line{Span{" a long title ", {}}};
  box.bottom_title = Line{Span{" end ", {}}};
  // Ten cells lie between the corners, so the 14-character title loses its last four.
  EXPECT_EQ(draw_box(s, s.area(), box), (Rect{1, 1, 10, 2}));
  EXPECT_EQ(s.row_text(0), "┌ a long ti┐");
  EXPECT_EQ(s.row_text(1), "│          │");
  EXPECT_EQ(s.row_text(3), "└ end ─────┘");

  Surface r(5, 3);
  Box right;
  right.sides = kRight;
  right.border = fg(Color::DarkGray);
  // With one side drawn, the inner area loses one column and no rows.
  EXPECT_EQ(draw_box(r, r.area(), right), (Rect{0, 0, 4, 3}));
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(r.row_text(y), "    │");
    EXPECT_EQ(r.at(4, y).style, fg(Color::DarkGray));
  }
}

}  // namespace
}  // namespace wf::term
