// Resume folders at start-up: a record's time is whatever the file says, so
// the difference to now may not fit in 64 bits; and the stale ones are gone
// before the node takes its first connection.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "node/node_fixture.h"
#include "store/atomic_file.h"
#include "store/temp_dir.h"
#include "transfer/cleanup.h"
#include "transfer/resume_folder.h"
#include "transfer/resume_folders.h"

namespace wf {
namespace {

using testing::exists;
using testing::TempDir;
using testing_support::create_resume_folder;

TEST(StalePartials, ExtremeRecordTimesNeverMakeAFolderYoung) {
  constexpr std::int64_t kNow = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::int64_t created;
    bool kept;
  };
  const Case cases[] = {
      {"ancient", std::numeric_limits<std::int64_t>::min(), false},
      {"future", std::numeric_limits<std::int64_t>::max(), true},
      {"day", kNow - kPartialMaxAgeMs, true},
      {"older", kNow - kPartialMaxAgeMs - 1, false},
  };
  TempDir download;
  for (const Case& c : cases) {
    auto folder = create_resume_folder(download.path(), c.name);
    ASSERT_TRUE(folder.ok());
    const PartialMeta meta{c.name, std::string(26, 'a'), {}, {}, c.created};
    ASSERT_TRUE(write_partial_meta(*folder, meta).ok());
  }
  clean_stale_partials(download.path(), kNow);
  for (const Case& c : cases) {
    std::string folder = partial_dir(download.path());
    folder.append("/").append(c.name);
    EXPECT_EQ(exists(folder), c.kept) << c.name;
  }
}

// A transfer accepted right after the start makes its resume folder in the
// partial folder that the start-up clean-up is looking over: the clean-up
// is over before the node listens, so it never takes a new folder for a
// stale one.
class StartUp : public testing_support::NodeTest {};

TEST_F(StartUp, StalePartialsAreGoneBeforeTheNodeListens) {
  TempDir data, download;
  const std::string config =
      "{\"display_name\":\"here\",\"tcp_port\":" + std::to_string(testing_support::free_port()) +
      ",\"download_dir\":\"" + download.path() + "\"}";
  ASSERT_TRUE(write_file_atomically(data.path() + "/config.json", config).ok());
  // Enough of them that looking them over takes a while.
  for (int i = 0; i < 2000; ++i) {
    std::string name = std::to_string(i);
    name.insert(0, "stale-");
    ASSERT_TRUE(create_resume_folder(download.path(), name).ok());
  }
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    std::shared_ptr<Node> node = co_await testing_support::start_test_node(rt, data.path());
    CO_ASSERT_TRUE(node);
    EXPECT_FALSE(exists(partial_dir(download.path())));
    co_await stop_node(node);
  });
}

}  // namespace
}  // namespace wf
