/*
 * Checks how text dropped or pasted into a terminal becomes a list of paths. Two tests feed tables
 * of text to the splitter and the URL decoder, which need no files. The fixture's tests run
 * against a small temporary folder, first for the existence checks and then for
 * parse_dropped_paths, which chooses between URLs, separate words and the text as a whole. The
 * last test swaps the file system for a recording predicate, to pin down which paths are asked
 * about and in what order.
 */
#include "tui/dropped_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/temp_dir.h"

namespace wf::tui {
namespace {

using Words = std::vector<std::string>;

// Quoted pieces that touch join into one word, and an empty pair of quotes still makes a word.
// Inside double quotes a backslash escapes a quote or another backslash, but before n both
// characters stay. An open quote discards even the words before it: "ok 'open" gives an empty
// list, not {"ok"}.
TEST(SplitShellWords, SplitsLikeAPosixShell) {
  struct Case {
    std::string text;
    Words expected;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\r\n ", {}},
      {"a b\tc\nd\re", {"a", "b", "c", "d", "e"}},
      {"  a   b  ", {"a", "b"}},
      {"/tmp/a\\ b.txt", {"/tmp/a b.txt"}},
      {"a\\\\b \\'q\\\" \\\nx", {"a\\b", "'q\"", "\nx"}},
      {"trailing\\", {"trailing\\"}},
      {"'/tmp/it''s'", {"/tmp/its"}},
      {"'a \\ \" b'", {"a \\ \" b"}},
      {"\"say \\\"hi\\\" \\\\ \\n\"", {"say \"hi\" \\ \\n"}},
      {"ab\"c d\"e", {"abc de"}},
      {"''", {""}},
      {"a '' b", {"a", "", "b"}},
      {"\"\"x", {"x"}},
      {"'/tmp/a b", {}},       // open single quote
      {"\"/tmp/a b", {}},      // open double quote
      {"\"ends in \\\"", {}},  // the backslash escapes the would-be closing quote
      {"ok 'open", {}},
      {"Привет мир", {"Привет", "мир"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_shell_words(c.text), c.expected) << c.text;
}

// A bad escape or bytes that are not UTF-8 drop only their own URL, so a good one after it still
// counts. A plus sign is not a blank here, and a drive letter loses the slash before it.
TEST(FileUrlsToPaths, DecodesEachFileUrlAndSkipsTheRest) {
  struct Case {
    std::string text;
    Words expected;
  };
  const Case cases[] = {
      {"file:///Users/me/a%20b.txt", {"/Users/me/a b.txt"}},
      {"file:///tmp/a+b.txt", {"/tmp/a+b.txt"}},
      {"file://localhost/tmp/x", {"/tmp/x"}},
      {"file://host", {}},
      {"FILE:///tmp/x", {"/tmp/x"}},
      {"file:///tmp/x notaurl", {"/tmp/x"}},
      {"file:///C:/Users/x", {"C:/Users/x"}},
      {"file:///tmp/a\u00a0file:///tmp/b", {"/tmp/a", "/tmp/b"}},  // no-break space separates too
      {"file:///bad%zz file:///tmp/ok", {"/tmp/ok"}},
      {"file:///not%ffutf8", {}},
      {"file:///tmp/x Привет", {"/tmp/x"}},
      {"file:/", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(file_urls_to_paths(c.text), c.expected) << c.text;
}

// `text` between two `quote` characters.
std::string quoted(char quote, const std::string& text) {
  // Parentheses matter: with braces this would be a two-character string, the character of code 1
  // and then the quote.
  std::string out(1, quote);
  out += text;
  out += quote;
  return out;
}

class DroppedPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works without its
    // folder.
    ASSERT_FALSE(dir_.path().empty());
    for (const char* name : {"My File.txt", "x", "a", "b", "it's"})
      testing::write_bytes(dir_ / name, "data");
    std::filesystem::create_directory(dir_ / "folder");
    // The target is never created, so the link is there but following it finds nothing.
    std::filesystem::create_symlink(dir_ / "missing", dir_ / "dangling");
  }
  std::string at(const std::string& name) const { return dir_ / name; }

  // GoogleTest builds a new fixture object for each test, so no test sees another's files.
  testing::TempDir dir_;
};

TEST_F(DroppedPathsTest, PathExistsFollowsLinksAndRefusesNul) {
  EXPECT_TRUE(path_exists(at("x")));
  EXPECT_TRUE(path_exists(at("folder")));
  EXPECT_FALSE(path_exists(at("nope")));
  EXPECT_FALSE(path_exists(at("dangling")));
  // Cut at the NUL, this would name the existing file x, so a false answer shows that the whole
  // string counts.
  EXPECT_FALSE(path_exists(at("x") + std::string(1, '\0') + "y"));
  // An empty list passes, so a caller that needs at least one path must check for that itself.
  EXPECT_TRUE(all_paths_exist({}));
  EXPECT_TRUE(all_paths_exist({at("x"), at("folder")}));
  EXPECT_FALSE(all_paths_exist({at("x"), at("nope")}));
}

TEST_F(DroppedPathsTest, ParseDroppedPathsPicksWordsOrTheWholeText) {
  const std::string my_file = at("My File.txt");
  std::string open_quote(1, '\'');
  open_quote += at("a") + " b";
  struct Case {
    std::string text;
    Words expected;
  };
  // at() puts the folder's path in unquoted, so the expected words hold only while that path has
  // no blanks, quotes or backslashes.
  const Case cases[] = {
      {"   \t\n", {}},
      // Unescaped blanks: the words do not exist, the whole text does.
      {my_file, {my_file}},
      {"  " + my_file + "\n", {my_file}},
      // Neither form exists: the words, though they do not exist.
      {at("No Such.txt"), {at("No"), "Such.txt"}},
      // Escaped or quoted: one word.
      {at("My\\ File.txt"), {my_file}},
      {quoted('\'', my_file), {my_file}},
      {quoted('"', my_file), {my_file}},
      {quoted('\'', at("x")), {at("x")}},
      {quoted('\'', at("it")) + "\\''s'", {at("it's")}},
      // Several dropped paths.
      {at("a") + " " + at("b") + " " + at("folder"), {at("a"), at("b"), at("folder")}},
      // An open quote: no words, so the text itself.
      {open_quote, {open_quote}},
      // One character is never unquoted.
      {"'", {"'"}},
      // URLs never consult the file system.
      {"file://" + at("nope"), {at("nope")}},
      {"file://host", {}},
      {"Привет, как дела?", {"Привет,", "как", "дела?"}},
      {"你好世界", {"你好世界"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_dropped_paths(c.text, path_exists), c.expected) << c.text;
}

// For the unquoted text, "whole" is refused, "thing" is never asked about, and the full text is
// tried next and accepted.
TEST_F(DroppedPathsTest, ParseDroppedPathsAsksThePredicateItIsGiven) {
  std::vector<std::string> asked;
  auto exists = [&](const std::string& p) {
    asked.push_back(p);
    return p == "whole thing";
  };
  EXPECT_EQ(parse_dropped_paths("'whole thing'", exists), Words{"whole thing"});
  EXPECT_EQ(asked, (Words{"whole thing"}));
  asked.clear();
  EXPECT_EQ(parse_dropped_paths("whole thing", exists), Words{"whole thing"});
  EXPECT_EQ(asked, (Words{"whole", "whole thing"}));  // stops at the first missing word
}

}  // namespace
}  // namespace wf::tui
