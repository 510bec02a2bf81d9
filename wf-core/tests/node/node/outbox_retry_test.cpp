// The pauses of the outbox between attempts of a job.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "node/outbox.h"

namespace wf {
namespace {

using namespace std::chrono_literals;

TEST(OutboxRetry, PausesGrowToFiveMinutes) {
  const std::chrono::seconds expected[] = {20s, 40s, 80s, 160s, 300s, 300s, 300s};
  for (std::uint32_t n = 1; n <= 7; ++n) EXPECT_EQ(retry_delay(n), expected[n - 1]) << n;
}

// Jobs that failed together (a full disk, a receiver that went away) must
// not all try again at the same moment: each pause has a random part of up
// to half the pause on top.
TEST(OutboxRetry, EachPauseHasARandomPartOnTop) {
  for (std::uint32_t n = 1; n <= 6; ++n) {
    const auto base = std::chrono::duration_cast<std::chrono::milliseconds>(retry_delay(n));
    std::set<std::chrono::milliseconds> drawn;
    for (int i = 0; i < 200; ++i) {
      const std::chrono::milliseconds d = spread_retry_delay(n);
      EXPECT_GE(d, base);
      EXPECT_LE(d, base + base / 2);
      drawn.insert(d);
    }
    // 200 draws from thousands of values: spread over most of the range.
    EXPECT_GT(drawn.size(), 150u) << n;
    EXPECT_GT(*drawn.rbegin() - *drawn.begin(), base / 4) << n;
  }
}

}  // namespace
}  // namespace wf
