/*
 * Checks how received_name joins label, date and name within the byte limit, and the form of
 * today_string.
 */
#include "filenames/received_name.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "filenames/sanitize.h"

namespace wf {
namespace {

TEST(ReceivedName, JoinsLabelDateAndNameAndFitsTheByteLimit) {
  EXPECT_EQ(received_name("laptop", "2024-05-01", "Photos"), "laptop__2024-05-01__Photos");

  // The sanitized part may be kMaxFileNameChars long; the composed name is longer.
  const std::string part = sanitize_file_name(std::string(200, 'p'));
  EXPECT_EQ(received_name("t", "2024-05-01", part).size(), 1 + 2 + 10 + 2 + kMaxFileNameChars);

  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\xF0\x9F\x98\x80";  // 240 bytes
  const std::string label(32, 'L');
  // The prefix takes 32 + 2 + 10 + 2 = 46 bytes and ".png" 4, leaving 205 of 255: room for 51
  // whole four-byte characters. Only the name's stem may be cut.
  const std::string name = received_name(label, "2024-05-01", wide + ".png");
  EXPECT_LE(name.size(), kMaxNameBytes);
  EXPECT_TRUE(name.ends_with(".png"));
  EXPECT_TRUE(name.starts_with(label + "__2024-05-01__\xF0\x9F\x98\x80"));
}

// Only the form is compared, as the date itself changes from day to day.
TEST(TodayString, IsTheLocalDateInIsoForm) {
  const std::string today = today_string();
  EXPECT_TRUE(std::regex_match(today, std::regex(R"(\d{4}-\d{2}-\d{2})"))) << today;
}

}  // namespace
}  // namespace wf
