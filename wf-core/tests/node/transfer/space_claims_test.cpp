#include "transfer/space_claims.h"

#include <gtest/gtest.h>

#include <limits>

namespace wf {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Long enough that the first test's claims count throughout.
constexpr SpaceClaims::Clock::duration kLongWindow = 24h;

TEST(SpaceClaims, RoomCountsWhatAcceptedTransfersStillWrite) {
  SpaceClaims claims;
  // 100 free, margin 10: a first claim of 50 fits, a second of 50 no longer
  // does (50 + 50 + 10 > 100), one of 40 does.
  auto first = claims.claim("/d", 50, 10, 100, kLongWindow);
  ASSERT_TRUE(first);
  EXPECT_FALSE(claims.has_room("/d", 50, 10, 100));
  EXPECT_FALSE(claims.claim("/d", 50, 10, 100, kLongWindow));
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
  auto second = claims.claim("/d", 90, 10, 100, kLongWindow);
  ASSERT_TRUE(second);
  first.reset();
  EXPECT_EQ(claims.pending("/d"), 90u);
  second.reset();
  EXPECT_EQ(claims.pending("/d"), 0u);
}

// A claim keeps counting only while its transfer moves the floor within
// each window: one that stalls, or trickles a byte now and then, stops
// keeping other transfers out, and counts again once it moves.
TEST(SpaceClaims, AClaimCountsOnlyWhileItsTransferKeepsMoving) {
  SpaceClaims claims;
  const SpaceClaims::Clock::time_point t0{};
  const auto window = 60s;
  const std::uint64_t free = 1000 * kMovingFloor;
  const std::uint64_t big = 900 * kMovingFloor;  // most of the free space
  const std::uint64_t other = 200 * kMovingFloor;
  auto trickler = claims.claim("/d", big, 0, free, window, t0);
  ASSERT_TRUE(trickler);
  EXPECT_FALSE(claims.has_room("/d", other, 0, free, t0));
  // A byte every 20 s: never the floor.
  for (auto at = t0 + 20s; at < t0 + window; at += 20s) {
    trickler->written(1, at);
    EXPECT_FALSE(claims.has_room("/d", other, 0, free, at));
  }
  trickler->written(1, t0 + window);
  EXPECT_EQ(claims.pending("/d", t0 + window), 0u);
  EXPECT_TRUE(claims.has_room("/d", other, 0, free, t0 + window));
  auto second = claims.claim("/d", other, 0, free, window, t0 + window);
  EXPECT_TRUE(second);

  // Moving again, it counts again, for a window from its last floor.
  const auto later = t0 + 10 * window;
  trickler->written(kMovingFloor - 4, later);
  EXPECT_EQ(claims.pending("/d", later), 0u);
  trickler->written(1, later + 1s);
  EXPECT_EQ(claims.pending("/d", later + 1s), big - kMovingFloor);
  EXPECT_EQ(claims.pending("/d", later + 1s + window - 1ns), big - kMovingFloor);
  EXPECT_EQ(claims.pending("/d", later + 1s + window), 0u);

  // A transfer that moves the floor in each window counts throughout.
  auto steady = claims.claim("/e", big, 0, free, window, t0);
  ASSERT_TRUE(steady);
  for (int i = 1; i <= 5; ++i) {
    const auto at = t0 + i * (window - 1s);
    EXPECT_EQ(claims.pending("/e", at), big - (i - 1) * kMovingFloor) << i;
    steady->written(kMovingFloor, at);
  }
}

// Only the time a transfer waits on its sender counts against its window:
// while the receiver is at work for it (reading back what it holds of a
// resumed file, syncing), its claim keeps counting in full, and the window
// is pushed back by that time, whatever it lasts; work does not buy a
// sender more than the time it took.
TEST(SpaceClaims, TheReceiversWorkDoesNotCountAgainstTheWindow) {
  SpaceClaims claims;
  const SpaceClaims::Clock::time_point t0{};
  const auto window = 60s;
  const std::uint64_t big = 900 * kMovingFloor;
  auto claim = claims.claim("/d", big, 0, 1000 * kMovingFloor, window, t0);
  ASSERT_TRUE(claim);
  claim->at_work(true, t0 + 10s);
  EXPECT_EQ(claims.pending("/d", t0 + 10min), big);
  // 10 s waited on the sender before 9 min 50 s at work: 50 s of the
  // window left.
  claim->at_work(false, t0 + 10min);
  EXPECT_EQ(claims.pending("/d", t0 + 10min + 50s - 1ns), big);
  EXPECT_EQ(claims.pending("/d", t0 + 10min + 50s), 0u);

  // Work that is told twice counts once; the floor moved at work gives a
  // whole window from the end of the work.
  auto other = claims.claim("/e", big, 0, 1000 * kMovingFloor, window, t0);
  ASSERT_TRUE(other);
  other->at_work(true, t0 + 30s);
  other->at_work(true, t0 + 40s);
  other->written(kMovingFloor, t0 + 50s);
  other->at_work(false, t0 + 70s);
  other->at_work(false, t0 + 80s);
  EXPECT_EQ(claims.pending("/e", t0 + 70s + window - 1ns), big - kMovingFloor);
  EXPECT_EQ(claims.pending("/e", t0 + 70s + window), 0u);
}

// Bytes of a resumed file's part that its sender read back move the claim
// as written bytes do, a window from each floor, but write nothing: the
// claim still holds all it has to write. Once it has stopped counting in
// full, the floor they move is checked against the room left, as a floor
// written is.
TEST(SpaceClaims, APartReadBackMovesTheClaimAndLeavesItAllToWrite) {
  SpaceClaims claims;
  const SpaceClaims::Clock::time_point t0{};
  const auto window = 60s;
  const std::uint64_t floor = kMovingFloor;
  const std::uint64_t free = 1000 * floor, margin = 60 * floor, needed = 100 * floor;
  auto claim = claims.claim("/d", needed, margin, free, window, t0, "a");
  ASSERT_TRUE(claim);
  EXPECT_TRUE(claim->read_back(floor - 1, t0 + 50s));
  EXPECT_TRUE(claim->read_back(1, t0 + 50s));
  EXPECT_EQ(claims.pending("/d", t0 + 50s + window - 1ns), needed);
  EXPECT_EQ(claims.pending("/d", t0 + 50s + window), 0u);

  // Stopped: another device takes all that is left beside the floor it may
  // still write; the floor read back then finds no room, and is not
  // recorded.
  const auto later = t0 + 5min;
  auto other = claims.claim("/d", free - margin - floor, margin, free, window, later, "b");
  ASSERT_TRUE(other);
  EXPECT_TRUE(claim->wakes(floor, later));
  EXPECT_FALSE(claim->read_back(floor, later, free));
  EXPECT_EQ(claims.pending("/d", later), free - margin - floor);
  other.reset();
  EXPECT_TRUE(claim->read_back(floor, later, free));
  EXPECT_EQ(claims.pending("/d", later), needed);
}

// A claim that stopped counting in full still keeps its own device's new
// offers out, holds against others what its transfer may write before it
// moves the floor, and counts in full again only when the room left holds
// it: accepted transfers never promise more than the free space less the
// margin.
TEST(SpaceClaims, AStalledClaimHoldsItsOwnDeviceOutAndIsCheckedWhenItMovesAgain) {
  SpaceClaims claims;
  const SpaceClaims::Clock::time_point t0{};
  const auto window = 60s;
  const std::uint64_t floor = kMovingFloor;
  const std::uint64_t free = 1000 * floor, margin = 60 * floor;
  const std::uint64_t most = 800 * floor;
  auto stalled = claims.claim("/d", most, margin, free, window, t0, "a");
  ASSERT_TRUE(stalled);
  const auto later = t0 + window;  // nothing moved in a window

  // Its own device: the whole claim still counts, so a second offer of the
  // same size is refused, what is left beside it is not.
  EXPECT_FALSE(claims.has_room("/d", most, margin, free, later, "a"));
  EXPECT_FALSE(claims.claim("/d", most, margin, free, window, later, "a"));
  EXPECT_TRUE(claims.has_room("/d", free - most - margin, margin, free, later, "a"));
  EXPECT_FALSE(claims.has_room("/d", free - most - margin + 1, margin, free, later, "a"));
  // Other devices and uploads: only what the stalled transfer may still
  // write unchecked, the floor.
  const std::uint64_t others_room = free - margin - floor;
  EXPECT_TRUE(claims.has_room("/d", others_room, margin, free, later, "b"));
  EXPECT_FALSE(claims.has_room("/d", others_room + 1, margin, free, later, "b"));
  EXPECT_FALSE(claims.has_room("/d", others_room + 1, margin, free, later));
  const std::uint64_t other = 150 * floor;
  auto second = claims.claim("/d", other, margin, free, window, later, "b");
  ASSERT_TRUE(second);
  EXPECT_EQ(claims.pending("/d", later), other);

  // The stalled transfer writes less than the floor: no check, and what it
  // wrote no longer needs holding.
  EXPECT_FALSE(stalled->wakes(floor - 1, later));
  EXPECT_TRUE(stalled->written(floor - 1, later, 0));
  EXPECT_TRUE(claims.has_room("/d", others_room - other + floor - 1, margin, free, later, "c"));
  // Its next byte moves the floor: checked against the free space now
  // (less what it wrote), beside the other claim and the margin, there is
  // no room, and nothing is recorded.
  const std::uint64_t free_now = free - (floor - 1);
  EXPECT_TRUE(stalled->wakes(1, later));
  EXPECT_FALSE(stalled->written(1, later, free_now));
  EXPECT_EQ(claims.pending("/d", later), other);
  EXPECT_TRUE(stalled->wakes(1, later));
  // Once the other transfer is gone there is room, and it counts in full
  // again. A free space not known is no check.
  second.reset();
  EXPECT_TRUE(stalled->written(1, later, free_now));
  EXPECT_EQ(claims.pending("/d", later), most - floor);
  EXPECT_FALSE(stalled->wakes(floor, later));  // counts: no check while it moves
  const auto stalled_again = later + 2 * window;
  EXPECT_FALSE(stalled->written(floor, stalled_again, 0));
  EXPECT_TRUE(stalled->written(floor, stalled_again, std::nullopt));
  EXPECT_EQ(claims.pending("/d", stalled_again), most - 2 * floor);
}

}  // namespace
}  // namespace wf
