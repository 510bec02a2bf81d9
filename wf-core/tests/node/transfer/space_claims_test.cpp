#include "transfer/space_claims.h"

#include <gtest/gtest.h>

#include <limits>

namespace wf {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(SpaceClaims, RoomCountsWhatAcceptedTransfersStillWrite) {
  SpaceClaims claims;
  // 100 free, margin 10: a first claim of 50 fits, a second of 50 no longer
  // does (50 + 50 + 10 > 100), one of 40 does.
  auto first = claims.claim("/d", 50, 10, 100);
  ASSERT_TRUE(first);
  EXPECT_FALSE(claims.has_room("/d", 50, 10, 100));
  EXPECT_FALSE(claims.claim("/d", 50, 10, 100));
  EXPECT_TRUE(claims.has_room("/d", 40, 10, 100));
  // Another folder, or a volume whose free space is not known, is not
  // affected.
  EXPECT_TRUE(claims.has_room("/e", 90, 10, 100));
  EXPECT_TRUE(claims.has_room("/d", kMax, kMax, std::nullopt));
  EXPECT_FALSE(claims.has_room("/d", kMax, 1, kMax - 1));

  // Written bytes are on the volume: the free figure already lacks them.
  first->written(30);
  EXPECT_EQ(claims.pending("/d"), 20u);
  first->written(kMax);
  EXPECT_EQ(claims.pending("/d"), 0u);
  auto second = claims.claim("/d", 90, 10, 100);
  ASSERT_TRUE(second);
  first.reset();
  EXPECT_EQ(claims.pending("/d"), 90u);
  second.reset();
  EXPECT_EQ(claims.pending("/d"), 0u);
}

}  // namespace
}  // namespace wf
