#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include "store/temp_dir.h"

namespace wf::platform {
namespace {

using testing::TempDir;
using testing::read_bytes;
using testing::write_bytes;

TEST(FreeDiskSpace, ErrorsAndAReading) {
  const auto nul = free_disk_space(std::string("/tmp\0x", 6));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().os_code(), EINVAL);

  TempDir dir;
  const auto missing = free_disk_space(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);

  EXPECT_TRUE(free_disk_space(dir.path()).ok());
}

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
  const auto linked = open_no_follow(dir / "link", O_WRONLY | O_TRUNC);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().os_code(), ELOOP);
  EXPECT_EQ(read_bytes(dir / "target"), "keep");

  const auto plain = open_no_follow(dir / "target", O_RDONLY);
  ASSERT_TRUE(plain.ok());
  EXPECT_NE(::fcntl(*plain, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(full_sync(*plain).ok());
  ::close(*plain);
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

}  // namespace
}  // namespace wf::platform
