#include "cli/terminal_text.h"

#include <gtest/gtest.h>

namespace wf {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(TerminalSafe, RemovesEscapeSequencesAndReplacesControls) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"Anna's phone", "Anna's phone"},
      {"caf\xC3\xA9 \xF0\x9F\x93\x8C", "caf\xC3\xA9 \xF0\x9F\x93\x8C"},  // printable text stays
      {"a\x1b[2Jb", "ab"},                                               // clear screen
      {"a\x1b[1;31mred\x1b[0m", "ared"},                                 // colours
      {"a\x1b[8mhidden", "ahidden"},                                     // concealed text
      {"a\x1b[?25lb", "ab"},                                             // private parameters
      {"a\x1b]0;title\x07"
       "b",
       "ab"},                                    // window title, BEL
      {"a\x1b]2;title\x1b\\b", "ab"},            // window title, ST
      {"a\x1b]8;;http://x\x1b\\link", "alink"},  // hyperlink
      {"a\x1bPdata\x1b\\b", "ab"},               // device control string
      {"a\x1b]0;never ends", "a"},               // unterminated string
      {"a\x1b"
       "7b\x1b"
       "8",
       "ab"},              // save / restore cursor
      {"a\x1b(Bb", "ab"},  // character set
      {"a\x1b"
       "cb",
       "ab"},          // reset
      {"a\x1b", "a"},  // lone ESC at the end
      {"a\xC2\x9B"
       "2Jb",
       "ab"},  // 8-bit CSI
      {"a\xC2\x9D"
       "0;t\xC2\x9C"
       "b",
       "ab"},                                                      // 8-bit OSC and ST
      {"a\rb", "a" + kReplacement + "b"},                          // carriage return
      {"a\nb\tc", "a" + kReplacement + "b" + kReplacement + "c"},  // line end, tab
      {"a\bb\x7f", "a" + kReplacement + "b" + kReplacement},       // backspace, DEL
      {"a\xC2\x85"
       "b",
       "a" + kReplacement + "b"},                          // C1 next line
      {std::string("a\0b", 3), "a" + kReplacement + "b"},  // NUL
      {"a\xFF"
       "b",
       "a" + kReplacement + "b"},  // not UTF-8
      {"\x1b[31", ""},             // cut-off sequence
  };
  for (const Case& c : cases) EXPECT_EQ(terminal_safe(c.in), c.out) << c.in;
}

// The bidirectional format characters: a terminal that applies them shows
// what follows in another order, so that one name can read as another.
// Each is replaced as a control character is; the characters next to them
// in their blocks, and right-to-left letters, stay.
TEST(TerminalSafe, ReplacesEveryBidirectionalFormatCharacter) {
  const char* const format_characters[] = {
      "\u061C",                                          // Arabic letter mark
      "\u200E", "\u200F",                                // left-to-right and right-to-left marks
      "\u202A", "\u202B", "\u202C", "\u202D", "\u202E",  // embeddings, overrides, pop
      "\u2066", "\u2067", "\u2068", "\u2069",            // isolates
  };
  for (const char* c : format_characters) {
    EXPECT_EQ(terminal_safe(std::string("desk") + c + "rwqe"), "desk" + kReplacement + "rwqe") << c;
  }
  EXPECT_EQ(terminal_safe("\u202E\u202Dab\u2069"),
            kReplacement + kReplacement + "ab" + kReplacement);
  for (const char* kept :
       {"\u061B", "\u061E", "\u200D", "\u2010", "\u202F", "\u05E9\u05DC\u05D5\u05DD"}) {
    EXPECT_EQ(terminal_safe(kept), kept) << kept;
  }
}

}  // namespace
}  // namespace wf
