/*
 * Checks sanitize_file_name from single characters up to its two limits, 120 characters and
 * kMaxNameBytes bytes. A table covers replacement, trimming, reserved names and Unicode
 * composition; the later tests build long names whose expected cuts follow from the limits.
 */
#include "filenames/sanitize.h"

#include <gtest/gtest.h>

#include <string>

#include "util/utf8.h"

namespace wf {
namespace {

// Strings rather than char pointers, so that an input can hold a NUL byte; that row passes its
// length, 8, explicitly.
struct Case {
  std::string input;
  std::string expected;
};

TEST(SanitizeFileName, EdgeTable) {
  const std::string e_acute = "\xC3\xA9";       // U+00E9
  const std::string e_combining = "e\xCC\x81";  // e + U+0301
  const Case cases[] = {
      {"", "_"},
      {"...", "_"},
      {" . ", "_"},
      {"name. ", "name"},
      {".hidden", ".hidden"},
      {" lead", " lead"},
      {"a/b", "a_b"},
      {"C:\\x", "C__x"},
      {"tab\there", "tab_here"},
      {"line\nfeed", "line_feed"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"del\x7F", "del_"},
      {"\"*:<>?|", "_______"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Com1.log", "_Com1.log"},
      {"LPT9", "_LPT9"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {"aux.", "_aux"},
      {"com0", "com0"},
      {"com10", "com10"},
      {"lpt", "lpt"},
      {"console.txt", "console.txt"},
      {".con", ".con"},
      {e_combining, e_acute},
      {"caf" + e_combining + ".txt", "caf" + e_acute + ".txt"},
      {"\xC2\x85 stays", "\xC2\x85 stays"},  // U+0085 is not a control character here
      {"tail\t", "tail_"},                   // only dots and spaces are trimmed
      {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
  };
  // Reserved names match in either case and up to the first dot, so "nul.tar.gz" gains an
  // underscore while "com10" and "console.txt" do not.
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.input), c.expected) << c.input;
  }
}

TEST(SanitizeFileName, CapsAt120CharactersKeepingTheExtension) {
  const std::string long_name(121, 'a');
  EXPECT_EQ(sanitize_file_name(long_name), std::string(120, 'a'));

  // The extension's 5 characters are set aside first, which leaves 115 of the 120 for the stem.
  const std::string jpeg = std::string(125, 'b') + ".jpeg";  // 130 characters
  EXPECT_EQ(sanitize_file_name(jpeg), std::string(115, 'b') + ".jpeg");

  // An extension of more than 20 characters keeps its first 20.
  const std::string ext = std::string(".").append(30, 'x');
  EXPECT_EQ(sanitize_file_name(std::string(100, 'c') + ext),
            std::string(100, 'c') + "." + std::string(19, 'x'));

  // A short stem lets the kept text run on into the extension.
  const std::string short_stem = "s." + std::string(130, 'y');
  // The extension is cut to 20 characters, the dot included, and the first 100 characters of the
  // whole name go before it. Those already hold "s." and 98 of the y's, so the dot appears twice.
  EXPECT_EQ(sanitize_file_name(short_stem),
            "s." + std::string(98, 'y') + "." + std::string(19, 'y'));
}

TEST(SanitizeFileName, NothingIsTrimmedAfterTheCap) {
  // The cut after 120 characters falls just behind the space. Trimming comes before the cap, so
  // the space stays.
  const std::string name = std::string(119, 'a') + " tail";
  EXPECT_EQ(sanitize_file_name(name), std::string(119, 'a') + " ");
}

TEST(SanitizeFileName, FitsTheByteLimitAtACharacterBoundary) {
  const std::string four = "\xF0\x9F\x98\x80";  // U+1F600, four bytes
  std::string name;
  for (int i = 0; i < 100; ++i) name += four;  // 100 characters, 400 bytes
  const std::string out = sanitize_file_name(name + ".jpeg");
  EXPECT_LE(out.size(), kMaxNameBytes);
  EXPECT_TRUE(is_valid_utf8(out));
  EXPECT_TRUE(out.ends_with(".jpeg"));
  // 62 characters take 248 bytes and a 63rd would need 252, so the result has 253 bytes, not the
  // full 255.
  EXPECT_EQ(out.size(), 62 * 4 + 5u);  // 250 bytes of whole characters before ".jpeg"

  std::string three;
  for (int i = 0; i < 90; ++i) three += "\xE2\x82\xAC";  // U+20AC, three bytes
  const std::string cut = sanitize_file_name(three);
  // 90 characters are under the character cap but take 270 bytes; 85 of them fill the 255 bytes
  // exactly.
  EXPECT_EQ(cut.size(), 85 * 3u);
  EXPECT_TRUE(is_valid_utf8(cut));
}

TEST(SanitizeFileName, IsNeverEmptyAndNeverLeavesItsFolder) {
  // Names made only of dots and spaces trim to nothing and must come back as a placeholder; those
  // with separators must end up as one path component.
  const std::string inputs[] = {"", ".", "..", "/", "../..", "a/../b", "\\..\\x", " ", "\n"};
  for (const std::string& in : inputs) {
    const std::string out = sanitize_file_name(in);
    EXPECT_FALSE(out.empty()) << in;
    EXPECT_NE(out, ".") << in;
    EXPECT_NE(out, "..") << in;
    EXPECT_EQ(out.find('/'), std::string::npos) << in;
  }
}

}  // namespace
}  // namespace wf
