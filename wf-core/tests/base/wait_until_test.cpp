#include "wait_until.h"

#include <gtest/gtest.h>

#include "async/runtime.h"

namespace wf::testing {
namespace {

using namespace std::chrono_literals;

TEST(BlockUntil, SaysWhetherTheConditionHeldBeforeThePatienceWasSpent) {
  int looks = 0;
  EXPECT_TRUE(block_until([&] { return ++looks == 3; }, kPatience, 1ms));
  EXPECT_EQ(looks, 3);
  // A condition that never holds ends the wait once the patience is spent.
  looks = 0;
  EXPECT_FALSE(block_until([&] { return ++looks < 0; }, 0ms, 1ms));
  EXPECT_EQ(looks, 1);
}

TEST(WaitUntil, TakesPlainAndAwaitableConditions) {
  auto runtime = Runtime::create(1);
  ASSERT_TRUE(runtime.ok());
  int looks = 0;
  auto plain = [&] { return ++looks == 3; };
  auto asks = [&]() -> asio::awaitable<bool> { co_return ++looks == 6; };
  auto never = [&]() -> asio::awaitable<bool> { co_return false; };
  EXPECT_TRUE(runtime.value()->block_on(wait_until(plain, kPatience, 1ms)));
  EXPECT_TRUE(runtime.value()->block_on(wait_until(asks, kPatience, 1ms)));
  EXPECT_EQ(looks, 6);
  EXPECT_FALSE(runtime.value()->block_on(wait_until(never, 0ms, 1ms)));
}

}  // namespace
}  // namespace wf::testing
