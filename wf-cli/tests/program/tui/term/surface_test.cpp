#include "tui/term/surface.h"

#include <gtest/gtest.h>

#include "util/utf8.h"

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

// Bidirectional format characters and the other invisible ones take no
// cell, but they must not join the cell before as zero-width marks do:
// written to the terminal, they would turn the rest of the line around,
// end it, or join letters unseen. The soft hyphen and the Hangul filler,
// which Unicode's width tables give a cell or two, take none either.
TEST(Surface, BidirectionalAndInvisibleCharactersNeverEnterACell) {
  const std::u32string bidirectional =
      U"\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069";
  const std::u32string invisible =
      U"\u2028\u2029\u200B\u200C\u200D\uFEFF\u00AD\u180E\U000E0001\U000E0041\u3164\uFE0F\u2065";
  for (const char32_t code : bidirectional + invisible) {
    std::string c;
    append_utf8(c, code);
    Surface s(6, 1);
    EXPECT_EQ(s.put_text(0, 0, "ab" + c + "cd" + c, {}, 4), 4) << c;  // four cells are room enough
    EXPECT_EQ(s.row_text(0), "abcd  ") << c;
    EXPECT_EQ(s.at(1, 0).symbol, "b") << c;
    EXPECT_EQ(s.at(3, 0).symbol, "d") << c;
  }
}

// An emoji ZWJ sequence goes to the terminal whole, its joiners and
// selectors in the cells of the emoji they follow, as a terminal that
// draws it as one picture needs them; a joiner that ends the part drawn,
// because the next emoji does not fit, is left out.
TEST(Surface, AnEmojiKeepsItsJoinersOnlyWhereItIsDrawnWhole) {
  const std::string man = "\U0001F468", woman = "\U0001F469", girl = "\U0001F467";
  const std::string zwj = "\u200D", white_flag = "\U0001F3F3\uFE0F", rainbow = "\U0001F308";
  const std::string family = man + zwj + woman + zwj + girl;
  Surface s(12, 1);
  EXPECT_EQ(s.put_text(0, 0, family + white_flag + zwj + rainbow + "a" + zwj + "b", {}, 12), 11);
  EXPECT_EQ(s.at(0, 0).symbol, man + zwj);
  EXPECT_EQ(s.at(2, 0).symbol, woman + zwj);
  EXPECT_EQ(s.at(4, 0).symbol, girl);
  EXPECT_EQ(s.at(6, 0).symbol, white_flag + zwj);
  EXPECT_EQ(s.row_text(0), family + white_flag + zwj + rainbow + "ab ");

  Surface cut(4, 1);
  EXPECT_EQ(cut.put_text(0, 0, family, {}, 3), 2);  // the woman would need cells 2 and 3
  EXPECT_EQ(cut.at(0, 0).symbol, man);
  EXPECT_EQ(cut.row_text(0), man + "  ");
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
