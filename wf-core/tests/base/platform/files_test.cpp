/*
 * Runs the file system helpers on real files and folders, chiefly in a fresh `TempDir` for each
 * case. Several tests put a symbolic link or an existing file where a careless call would do
 * damage, then check both the error and that whatever the link points to is unchanged. The `_at`
 * calls take a folder's descriptor and a name, so the folder returned by `open_folder` has to stay
 * alive while they run.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "store/temp_dir.h"

namespace wf::platform {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

TEST(FreeDiskSpace, ErrorsAndAReading) {
  // The explicit length keeps the zero byte and the `x` in the string. A C call would stop at the
  // zero and measure `/tmp`, so such a path has to be refused instead of shortened.
  const auto nul = free_disk_space(std::string("/tmp\0x", 6));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().os_code(), EINVAL);

  TempDir dir;
  const auto missing = free_disk_space(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);

  EXPECT_TRUE(free_disk_space(dir.path()).ok());
}

// `kMax / 4096` is 2^52 - 1, and that many blocks make 2^64 - 4096 bytes, the last product that
// fits. One block more would be 2^64, which wraps to 0 and would report a huge disk as full, so
// the result stops at the maximum.
TEST(FreeDiskSpace, SaturatesAtTheLargestCount) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturating_bytes(4096, 10), 40960u);
  EXPECT_EQ(saturating_bytes(4096, kMax / 4096), kMax / 4096 * 4096);
  EXPECT_EQ(saturating_bytes(4096, kMax / 4096 + 1), kMax);
  EXPECT_EQ(saturating_bytes(0, kMax), 0u);
}

TEST(OpenNoFollow, RefusesALinkAtTheLastComponent) {
  TempDir dir;
  write_bytes(dir / "target", "keep");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  // `O_TRUNC` makes a followed link show: the target would be emptied, and the read below would no
  // longer give "keep".
  const auto linked = open_no_follow(dir / "link", O_WRONLY | O_TRUNC);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().os_code(), ELOOP);
  EXPECT_EQ(read_bytes(dir / "target"), "keep");

  const auto plain = open_no_follow(dir / "target", O_RDONLY);
  ASSERT_TRUE(plain.ok());
  // The call returns a bare descriptor, which its caller must close; the wrapper does so when the
  // test ends.
  const UniqueFd owned(*plain);
  // Close-on-exec is set although the flags passed in did not ask for it.
  EXPECT_NE(::fcntl(*plain, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(full_sync(*plain).ok());
}

TEST(RenameNoReplace, MovesButNeverReplaces) {
  TempDir dir;
  write_bytes(dir / "a", "A");
  write_bytes(dir / "b", "B");
  const Status refused = rename_no_replace(dir / "a", dir / "b");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_code(), EEXIST);
  EXPECT_EQ(read_bytes(dir / "a"), "A");
  EXPECT_EQ(read_bytes(dir / "b"), "B");

  ASSERT_TRUE(rename_no_replace(dir / "a", dir / "c").ok());
  EXPECT_EQ(read_bytes(dir / "c"), "A");
  EXPECT_FALSE(testing::exists(dir / "a"));
}

TEST(RenameNoReplace, ALinkAtTheTargetIsNeitherReplacedNorFollowed) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "from").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "to").c_str(), 0700), 0);
  write_bytes(dir / "from/a", "A");
  write_bytes(dir / "victim", "keep");
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "to/b").c_str()), 0);
  auto from = open_folder(dir / "from");
  auto to = open_folder(dir / "to");
  ASSERT_TRUE(from.ok() && to.ok());

  // A plain rename would replace the link at `b`. EEXIST shows that the name counts as taken,
  // whatever it points to.
  const Status refused = rename_no_replace_at(from->fd(), "a", to->fd(), "b");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_code(), EEXIST);
  EXPECT_EQ(read_bytes(dir / "victim"), "keep");
  // The same source now moves to a free name, so the refused call had left it in place.
  ASSERT_TRUE(rename_no_replace_at(from->fd(), "a", to->fd(), "c").ok());
  EXPECT_EQ(read_bytes(dir / "to/c"), "A");
}

// A folder tree with a link planted at one step of the way: "a/b" is a
// link to a folder outside, "f" is a file.
struct BeneathCase {
  const char* rel;
  // When true, missing folders are made with mode 0750; when false, no mode is passed and a
  // missing folder is an error.
  bool create;
  const char* error;         // the message's end, or nothing when it opens
  const char* reached = "";  // the path it opens, below the base
};

// Errors are compared by their ending, because the temporary path before it differs between runs.
// `a/../a` fails at `/a/..`: the name `..` is refused, not resolved, even where the path would
// stay below the base.
TEST(OpenFolderBeneath, NeverFollowsALinkAtAnyStep) {
  const BeneathCase cases[] = {
      {"", false, nullptr, ""},
      {"a", false, nullptr, "/a"},
      {"a//c/", true, nullptr, "/a/c"},  // empty names are skipped
      {"a/b", false, "/a/b is a symbolic link"},
      {"a/b/deeper", true, "/a/b is a symbolic link"},
      {"link-first/x", true, "/link-first is a symbolic link"},
      {"f/x", true, "/f is not a folder"},
      {"a/../a", true, "/a/.."},
      {"missing", false, "/missing"},
  };
  for (const BeneathCase& c : cases) {
    SCOPED_TRACE(c.rel);
    // A new tree for each row, since rows with `create` may add folders, as `a//c/` does, and must
    // not affect the next row.
    TempDir dir;
    const std::string outside = dir / "outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "base").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "base/a").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (dir / "base/a/b").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (dir / "base/link-first").c_str()), 0);
    write_bytes(dir / "base/f", "file");
    auto base = open_folder(dir / "base");
    ASSERT_TRUE(base.ok());

    std::optional<mode_t> mode;
    if (c.create) mode = 0750;
    auto opened = open_folder_beneath(*base, c.rel, mode);
    if (c.error == nullptr) {
      ASSERT_TRUE(opened.ok()) << opened.error().full_text();
      std::string expected = dir / "base";
      expected += c.reached;
      EXPECT_EQ(opened->path(), expected);
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_TRUE(opened.error().message().ends_with(c.error)) << opened.error().full_text();
    }
    // For `a/b/deeper` a followed link would have created `deeper` in here, so this folder must
    // still be empty, whether the call succeeded or not.
    EXPECT_TRUE(list_folder(*open_folder(outside)).value().empty());
  }
}

TEST(OpenFolderBeneath, CreatesWhatIsMissingWithTheModeAndEntersWhatIsThere) {
  TempDir dir;
  auto base = open_folder(dir.path());
  ASSERT_TRUE(base.ok());
  // With this mask the requested 0777 becomes 0755, and both new folders must show it. The mask
  // belongs to the whole process, so the old one is put back before any assertion can leave the
  // test.
  const mode_t old = ::umask(022);
  auto made = open_folder_beneath(*base, "x/y", 0777);
  ::umask(old);
  ASSERT_TRUE(made.ok()) << made.error().full_text();
  EXPECT_EQ(testing::mode_of(dir / "x"), 0755u);
  EXPECT_EQ(testing::mode_of(dir / "x/y"), 0755u);
  // The descriptor stays on the folder it opened when the path is moved.
  ASSERT_EQ(::rename((dir / "x").c_str(), (dir / "moved").c_str()), 0);
  const UniqueFd inside(::openat(made->fd(), "inside", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(inside.is_open());
  EXPECT_TRUE(testing::exists(dir / "moved/y/inside"));
  EXPECT_TRUE(open_folder_beneath(*base, "moved/y").ok());
}

// Links are met in two places: inside the tree while it is being removed, and as the very name
// passed in. In both, the link goes and its target stays. A missing name counts as success.
TEST(RemoveTreeAt, RemovesLinksThemselvesAndNothingTheyPointTo) {
  TempDir dir;
  const std::string outside = dir / "outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  write_bytes(outside + "/keep", "keep");
  ASSERT_EQ(::mkdir((dir / "tree").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "tree/sub").c_str(), 0700), 0);
  write_bytes(dir / "tree/sub/file", "x");
  ASSERT_EQ(::symlink(outside.c_str(), (dir / "tree/sub/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (dir / "link").c_str()), 0);
  auto base = open_folder(dir.path());
  ASSERT_TRUE(base.ok());

  ASSERT_TRUE(remove_tree_at(base->fd(), "tree").ok());
  ASSERT_TRUE(remove_tree_at(base->fd(), "link").ok());
  EXPECT_TRUE(remove_tree_at(base->fd(), "missing").ok());
  EXPECT_FALSE(testing::exists(dir / "tree"));
  EXPECT_FALSE(testing::exists(dir / "link"));
  EXPECT_EQ(read_bytes(outside + "/keep"), "keep");
  auto left = list_folder(*base);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, std::vector<std::string>{"outside"});
}

}  // namespace
}  // namespace wf::platform
