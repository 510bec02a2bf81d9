// The age of a resume folder at start-up: a record's time is whatever the
// file says, so the difference to now may not fit in 64 bits.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "store/temp_dir.h"
#include "transfer/cleanup.h"
#include "transfer/resume_folder.h"

namespace wf {
namespace {

using testing::TempDir;
using testing::exists;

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

}  // namespace
}  // namespace wf
