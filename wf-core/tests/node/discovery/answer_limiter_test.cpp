#include "discovery/answer_limiter.h"

#include <gtest/gtest.h>

namespace wf {
namespace {

using namespace std::chrono_literals;

asio::ip::address source(unsigned n) { return asio::ip::address_v4(0x0A000000u + n); }

TEST(AnswerLimiter, AnswersEachSourceAtMostOncePerSecond) {
  AnswerLimiter limiter;
  const Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(limiter.allow(source(1), t0));
  EXPECT_FALSE(limiter.allow(source(1), t0 + 999ms));
  EXPECT_TRUE(limiter.allow(source(2), t0 + 999ms));  // another source
  EXPECT_TRUE(limiter.allow(source(1), t0 + 1s));
  EXPECT_FALSE(limiter.allow(source(1), t0 + 1500ms));
  EXPECT_TRUE(limiter.allow(source(1), t0 + 2s));
}

TEST(AnswerLimiter, StaysBoundedUnderAFloodOfSources) {
  AnswerLimiter limiter;
  const Clock::time_point t0 = Clock::now();
  for (unsigned i = 0; i < AnswerLimiter::kMaxSources; ++i)
    ASSERT_TRUE(limiter.allow(source(i), t0));
  // Full of sources answered within the second: a new one waits.
  EXPECT_FALSE(limiter.allow(source(100000), t0 + 500ms));
  EXPECT_EQ(limiter.size(), AnswerLimiter::kMaxSources);
  // A second later the old entries make room.
  EXPECT_TRUE(limiter.allow(source(100000), t0 + 1s));
  EXPECT_EQ(limiter.size(), 1u);
}

}  // namespace
}  // namespace wf
