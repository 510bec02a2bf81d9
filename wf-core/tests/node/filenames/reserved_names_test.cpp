#include "filenames/reserved_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "filenames/received_name.h"
#include "filenames/sanitize.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

using testing::TempDir;
using testing::write_bytes;

TEST(ReservedNames, PathsCompareByComponents) {
  ClaimedPaths claimed;
  claimed.claim("/dl//a");
  EXPECT_TRUE(claimed.contains("/dl/a"));
  EXPECT_TRUE(claimed.contains("/dl/./a/"));
  EXPECT_FALSE(claimed.contains("/dl/A"));
  claimed.release("/dl/a");
  EXPECT_TRUE(claimed.empty());
  claimed.release("/dl/never");  // not claimed: nothing happens
}

TEST(FreeName, DiskAndClaimsBothTakeANameAndNumberingGoesOn) {
  TempDir dl;
  ClaimedPaths claimed;
  EXPECT_EQ(pick_free_name(dl.path(), claimed, "report.pdf", false), "report.pdf");

  write_bytes(dl / "report.pdf", "x");
  write_bytes(dl / "report__2.pdf", "x");
  claimed.claim(dl / "report__3.pdf");  // claimed but nothing on disk yet
  EXPECT_EQ(pick_free_name(dl.path(), claimed, "report.pdf", false), "report__4.pdf");

  // Numbering applies to the unnumbered name, never to a numbered form.
  write_bytes(dl / "report__4.pdf", "x");
  EXPECT_EQ(pick_free_name(dl.path(), claimed, "report.pdf", false), "report__5.pdf");
}

TEST(FreeName, FolderFlagDecidesWhereTheNumberGoes) {
  TempDir dl;
  ClaimedPaths claimed;
  ASSERT_EQ(::mkdir((dl / "photos.2023").c_str(), 0700), 0);
  EXPECT_EQ(pick_free_name(dl.path(), claimed, "photos.2023", true), "photos.2023__2");
  EXPECT_EQ(pick_free_name(dl.path(), claimed, "photos.2023", false), "photos__2.2023");
}

// A link takes its name whether or not it points anywhere: nothing could be
// created at the name, and creating through it would write elsewhere.
TEST(FreeName, ALinkTakesItsNameDanglingOrNot) {
  TempDir dl;
  ClaimedPaths claimed;
  ASSERT_EQ(::symlink((dl / "missing").c_str(), (dl / "dangling").c_str()), 0);
  write_bytes(dl / "target", "x");
  ASSERT_EQ(::symlink((dl / "target").c_str(), (dl / "link").c_str()), 0);
  EXPECT_TRUE(name_in_use(dl.path(), claimed, "dangling"));
  EXPECT_TRUE(name_in_use(dl.path(), claimed, "link"));
  EXPECT_EQ(pick_free_name(dl.path(), claimed, "dangling", true), "dangling__2");
}

TEST(FreeName, TwoItemsThatSanitizeAlikeGetTheNameAndItsSecondForm) {
  TempDir dl;
  ReservedNames names;
  const std::string date = "2024-05-01";
  std::vector<std::string> chosen;
  names.with([&](ClaimedPaths& claimed) {
    for (const char* offered : {"a:b", "a?b"}) {
      const std::string base = received_name("laptop", date, sanitize_file_name(offered));
      const std::string local = pick_free_name(dl.path(), claimed, base, false);
      claimed.claim(dl / local);
      chosen.push_back(local);
    }
  });
  EXPECT_EQ(chosen,
            (std::vector<std::string>{"laptop__2024-05-01__a_b", "laptop__2024-05-01__a_b__2"}));

  // A second transfer sees both claims although nothing exists on disk; once
  // they are released only the disk decides.
  const std::string first = chosen[0];
  names.with([&](ClaimedPaths& claimed) { EXPECT_TRUE(name_in_use(dl.path(), claimed, first)); });
  const std::vector<std::string> release = {dl / chosen[0], dl / chosen[1]};
  release_names(names, release);
  names.with([&](ClaimedPaths& claimed) {
    EXPECT_TRUE(claimed.empty());
    EXPECT_FALSE(name_in_use(dl.path(), claimed, first));
  });
}

}  // namespace
}  // namespace wf
