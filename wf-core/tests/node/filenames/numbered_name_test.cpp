/*
 * Checks where numbered_name puts its suffix and how it shortens names that would pass the byte
 * limit. A file's suffix goes before the last dot, unless that dot comes first; a folder's goes at
 * the end.
 */
#include "filenames/numbered_name.h"

#include <gtest/gtest.h>

#include <string>

#include "filenames/sanitize.h"
#include "util/utf8.h"

namespace wf {
namespace {

TEST(NumberedName, Table) {
  struct Case {
    std::string name;
    bool folder;
    std::string expected;
  };
  const Case cases[] = {
      {"report.pdf", false, "report__2.pdf"},  {"archive.tar.gz", false, "archive.tar__2.gz"},
      {".bashrc", false, ".bashrc__2"},        {"README", false, "README__2"},
      {"photos.2023", true, "photos.2023__2"}, {"trailing.", false, "trailing__2."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(numbered_name(c.name, "__2", c.folder), c.expected) << c.name;
  }
}

TEST(NumberedName, CutsTheStemSoTheResultFitsTheByteLimit) {
  const std::string two = "\xC3\xA9";  // two bytes
  std::string stem;
  while (stem.size() < kMaxNameBytes - 4) stem += two;  // 252 bytes
  const std::string name = stem + ".txt";               // 256 bytes: too long already
  // The suffix and ".txt" take 8 of 255 bytes. The 247 left would split a two-byte character, so
  // the stem can keep at most 246.
  const std::string out = numbered_name(name, "__12", false);
  EXPECT_LE(out.size(), kMaxNameBytes);
  EXPECT_TRUE(is_valid_utf8(out));
  EXPECT_TRUE(out.ends_with("__12.txt"));

  const std::string folder(kMaxNameBytes, 'f');
  const std::string numbered = numbered_name(folder, "__3", true);
  EXPECT_EQ(numbered, std::string(kMaxNameBytes - 3, 'f') + "__3");
}

}  // namespace
}  // namespace wf
