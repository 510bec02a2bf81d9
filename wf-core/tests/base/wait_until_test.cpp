#include "wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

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

// A count that moves at each look is waited for, however long past `still`
// it moves; once it stands still for `still`, the wait gives up.
TEST(WaitWhileMoving, GivesUpOnlyOnceTheProgressStandsStill) {
  auto runtime = Runtime::create(1);
  ASSERT_TRUE(runtime.ok());
  int looks = 0;
  auto moves_for_50_looks = [&] { return static_cast<std::uint64_t>(std::min(++looks, 50)); };
  auto never = [] { return false; };
  // Fifty looks take at least 50 ms, ten times `still`.
  EXPECT_FALSE(runtime.value()->block_on(wait_while_moving(never, moves_for_50_looks, 5ms, 1ms)));
  EXPECT_GT(looks, 50);
  // A condition that holds ends the wait, moving or not.
  looks = 0;
  auto at_look_80 = [&]() -> asio::awaitable<bool> { co_return looks == 80; };
  auto moves = [&] { return static_cast<std::uint64_t>(++looks); };
  EXPECT_TRUE(runtime.value()->block_on(wait_while_moving(at_look_80, moves, 5ms, 1ms)));
  EXPECT_EQ(looks, 80);
}

}  // namespace
}  // namespace wf::testing
