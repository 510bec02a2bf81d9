#include "tui/term/width.h"

#include <gtest/gtest.h>

namespace wf::term {
namespace {

TEST(TextWidth, CountsCellsByTheUnicodeWidthRules) {
  struct Case {
    const char* text;
    std::size_t width;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"héllo", 5},                 // precomposed é
      {"he\u0301llo", 5},           // e + combining acute: the mark takes no cell
      {"中文", 4},                  // East Asian wide
      {"📱", 2},                     // emoji
      {"a\tb\x1b[0m", 5},           // tab and ESC take none; "[0m" are plain
      {"\u0085\u009b", 0},          // C1 controls
      {"a\u00AD\u3164\u200Bb", 2},  // never printed: soft hyphen, Hangul filler, zero-width space
      {"\U0001F468\u200D\U0001F469", 4},  // the joiner of an emoji takes no cell either
      {"\xff", 1},                        // ill-formed: one U+FFFD
      {"─│┌", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(text_width(c.text), c.width) << c.text;
}

}  // namespace
}  // namespace wf::term
