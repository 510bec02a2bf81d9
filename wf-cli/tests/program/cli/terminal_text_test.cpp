#include "cli/terminal_text.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "util/utf8.h"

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
  for (const char* kept : {"\u061B", "\u061E", "\U0001F468\u200D\U0001F467", "\u2010", "\u202F",
                           "\u05E9\u05DC\u05D5\u05DD"}) {
    EXPECT_EQ(terminal_safe(kept), kept) << kept;
  }
}

// The characters a terminal shows as nothing while they change how a line
// reads: "a<ZWJ>b" reads "ab", a line separator may end the line. Each kind
// is replaced whole, decided by its Unicode properties (format characters,
// line and paragraph separators, default-ignorable code points), not only
// the members someone thought of.
TEST(TerminalSafe, ReplacesEveryInvisibleCharacter) {
  struct Kind {
    const char* what;
    std::u32string members;
  };
  const Kind kinds[] = {
      {"line and paragraph separators", U"\u2028\u2029"},
      {"zero-width space, non-joiner and joiner; U+FEFF", U"\u200B\u200C\u200D\uFEFF"},
      {"soft hyphen, Mongolian vowel separator", U"\u00AD\u180E"},
      {"tags", U"\U000E0001\U000E0020\U000E0041\U000E007F"},
      {"word joiner, invisible operators, deprecated format", U"\u2060\u2062\u2064\u206A"},
      {"other format characters", U"\u0600\uFFF9\U000110BD\U00013430\U0001BCA0\U0001D173"},
      {"combining grapheme joiner, Khmer vowels, Mongolian selectors", U"\u034F\u17B4\u180B"},
      {"Hangul fillers", U"\u115F\u1160\u3164\uFFA0"},
      {"variation selectors after a letter", U"\uFE00\uFE0F\U000E0100\U000E01EF"},
      {"held in reserve as default ignorable", U"\u2065\uFFF0\U000E0000\U000E0FFF"},
  };
  for (const Kind& kind : kinds) {
    for (const char32_t c : kind.members) {
      std::string text = "desk";
      append_utf8(text, c);
      EXPECT_EQ(terminal_safe(text + "top"), "desk" + kReplacement + "top")
          << kind.what << ": U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(c);
    }
  }
}

// A joiner stays only inside an emoji ZWJ sequence, and a presentation
// selector only right after an emoji, so that emoji show as they always
// have; anywhere else each is replaced.
TEST(TerminalSafe, KeepsTheJoinersAndSelectorsOfEmojiOnly) {
  const std::string man = "\U0001F468", woman = "\U0001F469", girl = "\U0001F467";
  const std::string zwj = "\u200D", emoji_style = "\uFE0F", text_style = "\uFE0E";
  const std::string tone = "\U0001F3FD", r = kReplacement;
  const std::string family = man + zwj + woman + zwj + girl;
  const std::string kept[] = {
      family,
      "hi " + family + "!",
      "\U0001F3F3" + emoji_style + zwj + "\U0001F308",  // rainbow flag
      woman + tone + zwj + "\U0001F4BB",                // woman technologist, skin tone
      "\u2764" + emoji_style + zwj + "\U0001F525",      // heart on fire
      "\U0001F9D1" + tone + zwj + "\U0001F91D" + zwj + "\U0001F9D1",  // people holding hands
      "\U0001F3C3" + zwj + "\u27A1" + emoji_style,                    // running right
      "1" + emoji_style + "\u20E3",                                   // keycap
      "\u263A" + emoji_style,
      "\u263A" + text_style,
      "\U0001F44D" + tone,     // thumbs up with a skin tone
      "e\u0301",               // a combining mark
      "\U0001F1EB\U0001F1F7",  // a flag of regional indicators
  };
  for (const std::string& text : kept) EXPECT_EQ(terminal_safe(text), text) << text;

  struct Case {
    std::string in;
    std::string out;
  };
  const Case replaced[] = {
      {"a" + zwj + "b", "a" + r + "b"},
      {zwj + woman, r + woman},                        // at the start
      {man + zwj, man + r},                            // at the end
      {man + zwj + zwj + woman, man + r + r + woman},  // two in a row
      {man + zwj + "a", man + r + "a"},                // no emoji after it
      {"a" + zwj + woman, "a" + r + woman},            // no emoji before it
      {tone + zwj + woman, tone + r + woman},          // a skin tone alone
      {"a" + emoji_style + zwj + woman, "a" + r + r + woman},
      {man + "\u200B" + zwj + woman, man + r + r + woman},
      {man + "\u200C" + woman, man + r + woman},  // the non-joiner
      {emoji_style, r},
      {"\u263A" + emoji_style + emoji_style, "\u263A" + emoji_style + r},
      {"\u4E2D\U000E0100", "\u4E2D" + r},  // an ideographic variation selector
  };
  for (const Case& c : replaced) EXPECT_EQ(terminal_safe(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace wf
