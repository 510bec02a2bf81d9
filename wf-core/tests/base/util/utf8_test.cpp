#include "util/utf8.h"

#include <gtest/gtest.h>

namespace wf {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedPart) {
  const std::string r = kReplacement;
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"", ""},
      {"plain \xC3\xA9t\xC3\xA9", "plain \xC3\xA9t\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // a cut-off sequence is one part
      {"\xE2\x82"
       "x",
       r + "x"},
      {"\xF0\x9F\x98", r},
      {"\xED\xA0\x80", r + r + r},          // a surrogate is three parts
      {"\xC0\xAF", r + r},                  // overlong form
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.text), c.expected) << c.text;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.text)));
    // Decoding reads the same code points, and encoding them again gives
    // the lossy text.
    std::string again;
    for (char32_t cp : decode_utf8_lossy(c.text)) append_utf8(again, cp);
    EXPECT_EQ(again, c.expected) << c.text;
  }
}

TEST(TrimUnicodeWhiteSpace, TrimsWhiteSpaceOnlyAtTheEnds) {
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  a b \t", "a b"},
      {"\xE3\x80\x80x\xC2\xA0", "x"},      // ideographic space, no-break space
      {"\xE2\x80\x80x\xE2\x80\xA8", "x"},  // en quad, line separator
      {"\xC2\x85x\xE2\x80\x8A", "x"},      // next line, hair space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {" \xFF ", "\xFF"},
      {"x\xC2", "x\xC2"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_white_space(c.text), c.expected) << c.text;
}

TEST(CountCharacters, CountsScalarValuesAndEachIllFormedPartOnce) {
  struct Case {
    std::string text;
    std::size_t expected;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xBC\xC3\xBC", 2},   // two-byte letters
      {"\xE2\x82\xAC", 1},       // three bytes
      {"\xF0\x9F\x98\x80x", 2},  // four bytes and one
      {"a\xFF"
       "b",
       3},  // a stray byte is one U+FFFD
      {"\xE2\x82"
       "b",
       2},  // a cut sequence too
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count_characters(c.text), c.expected) << c.text;
    // The same count as the characters of the lossy text.
    const std::string lossy = utf8_lossy(c.text);
    EXPECT_EQ(count_characters(lossy), c.expected) << c.text;
  }
}

TEST(NormalizationForms, ComposeDecomposeAndKeepNul) {
  EXPECT_EQ(to_nfc("e\xCC\x81"), "\xC3\xA9");
  EXPECT_EQ(to_nfkd("\xC3\xA9"), "e\xCC\x81");
  EXPECT_EQ(to_nfkd("\xEF\xAC\x81"), "fi");  // the ligature U+FB01
  EXPECT_EQ(to_nfc(std::string("a\0e\xCC\x81", 5)), std::string("a\0\xC3\xA9", 4));
}

}  // namespace
}  // namespace wf
