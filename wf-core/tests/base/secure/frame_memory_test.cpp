#include "secure/frame_memory.h"

#include <gtest/gtest.h>

#include <memory>

namespace wf {
namespace {

// Room comes first from what is free, then from the frames whose last
// piece came longest ago, whatever their size; a grower that would not fit
// even alone is refused and nobody loses.
TEST(FrameMemory, MakesRoomFromTheFramesFedLongestAgo) {
  auto memory = std::make_shared<FrameMemory>(100);
  FrameMemory::Share a(memory), b(memory), c(memory), d(memory);
  EXPECT_TRUE(a.grow_to(50));
  EXPECT_TRUE(b.grow_to(20));
  EXPECT_TRUE(c.grow_to(20));
  a.fed();  // a's sender goes on; b was fed longest ago, then c
  EXPECT_EQ(memory->used(), 90u);

  EXPECT_TRUE(d.grow_to(30));
  EXPECT_TRUE(b.given_up());
  EXPECT_TRUE(b.given_up_signal().is_cancelled());
  EXPECT_FALSE(c.given_up());
  EXPECT_FALSE(a.given_up());
  EXPECT_EQ(b.held(), 0u);
  EXPECT_EQ(memory->used(), 100u);
  // A given-up share gets nothing more.
  EXPECT_FALSE(b.grow_to(10));

  // More than one frame goes when one is not enough.
  EXPECT_TRUE(d.grow_to(60));
  EXPECT_TRUE(c.given_up());
  EXPECT_TRUE(a.given_up());
  EXPECT_EQ(memory->used(), 60u);

  // More than the whole bound: refused, and the others keep theirs.
  FrameMemory::Share e(memory);
  EXPECT_TRUE(e.grow_to(40));
  EXPECT_FALSE(d.grow_to(101));
  EXPECT_FALSE(d.given_up());
  EXPECT_FALSE(e.given_up());
  EXPECT_EQ(memory->used(), 100u);

  // A frame done gives its room back.
  d.shrink_to(0);
  EXPECT_EQ(memory->used(), 40u);
}

TEST(FrameMemory, ASharesRoomGoesBackWhenItIsDestroyed) {
  auto memory = std::make_shared<FrameMemory>(100);
  {
    FrameMemory::Share a(memory);
    EXPECT_TRUE(a.grow_to(70));
    EXPECT_EQ(memory->used(), 70u);
  }
  EXPECT_EQ(memory->used(), 0u);
}

}  // namespace
}  // namespace wf
