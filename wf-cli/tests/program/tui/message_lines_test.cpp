#include "tui/message_lines.h"

#include <gtest/gtest.h>

namespace wf::tui {
namespace {

using Lines = std::vector<std::string>;

TEST(WrapText, LaysWordsGreedilyByDisplayWidth) {
  struct Case {
    std::string body;
    int width;
    Lines expected;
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
      {"ab中文", 5, {"ab中", "文"}},                // a wide character never straddles the edge
      {"abcde\u0301f", 5, {"abcde\u0301", "f"}},    // a combining mark stays on its letter's line
      {"中文字", 4, {"中文", "字"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrap_text(c.body, c.width), c.expected) << c.body;
}

TEST(ProgressBar, FillsTwelfthsRoundedHalfAwayFromZero) {
  struct Case {
    std::uint64_t done, total;
    int filled;
  };
  const Case cases[] = {
      {0, 0, 12}, {0, 100, 0}, {50, 100, 6}, {1, 24, 1},  // 0.5 rounds up
      {1, 25, 0}, {100, 100, 12}, {300, 100, 12},
  };
  for (const Case& c : cases) {
    std::string expected;
    for (int i = 0; i < 12; ++i) expected += i < c.filled ? "▇" : "░";
    EXPECT_EQ(progress_bar(c.done, c.total), expected) << c.done << "/" << c.total;
  }
}

}  // namespace
}  // namespace wf::tui
