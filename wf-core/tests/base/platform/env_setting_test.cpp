#include "platform/env_setting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace wf::platform {
namespace {

using std::chrono::seconds;

// Only a whole number of seconds within 1 to the most is taken; anything
// else leaves the program's own value.
TEST(SecondsSetting, TakesOnlyAWholeNumberWithinItsRange) {
  constexpr const char* kName = "WF_TEST_SECONDS_SETTING";
  const struct {
    const char* value;  // nothing: unset
    std::optional<seconds> taken;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"1", seconds(1)},
      {"60", seconds(60)},
      {"0", std::nullopt},
      {"61", std::nullopt},
      {"-5", std::nullopt},
      {"5s", std::nullopt},
      {"5 ", std::nullopt},
      {"1.5", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv(kName);
    } else {
      ::setenv(kName, c.value, 1);
    }
    EXPECT_EQ(seconds_setting(kName, 60), c.taken) << (c.value ? c.value : "unset");
  }
  ::unsetenv(kName);
}

}  // namespace
}  // namespace wf::platform
