#include "secure/frame_memory.h"

#include <gtest/gtest.h>

#include <memory>

namespace wf {
namespace {

// Room comes first from what is free, then from the largest frame held
// elsewhere (the oldest among equals) as long as it holds at least what the
// grower asks for; otherwise the grower is refused and nobody loses.
TEST(FrameMemory, MakesRoomFromTheLargestOldestFrameOrRefusesTheGrower) {
  auto memory = std::make_shared<FrameMemory>(100);
  FrameMemory::Share a(memory), b(memory), c(memory), d(memory);
  EXPECT_TRUE(a.grow_to(40));
  EXPECT_TRUE(b.grow_to(40));
  EXPECT_EQ(memory->used(), 80u);

  // a and b hold as much; a began first and gives way.
  EXPECT_TRUE(c.grow_to(30));
  EXPECT_TRUE(a.given_up());
  EXPECT_TRUE(a.given_up_signal().is_cancelled());
  EXPECT_FALSE(b.given_up());
  EXPECT_EQ(a.held(), 0u);
  EXPECT_EQ(memory->used(), 70u);
  // A given-up share gets nothing more.
  EXPECT_FALSE(a.grow_to(10));

  EXPECT_TRUE(c.grow_to(50));
  EXPECT_EQ(memory->used(), 90u);
  // Nobody holds 60: the grower is refused, the others keep theirs.
  EXPECT_FALSE(d.grow_to(60));
  EXPECT_FALSE(b.given_up());
  EXPECT_FALSE(c.given_up());
  EXPECT_FALSE(d.given_up());
  EXPECT_EQ(memory->used(), 90u);

  // A frame done gives its room back; a share never makes room from itself.
  c.shrink_to(0);
  EXPECT_TRUE(d.grow_to(60));
  EXPECT_EQ(memory->used(), 100u);
  EXPECT_FALSE(d.grow_to(101));
  EXPECT_FALSE(d.given_up());
  EXPECT_FALSE(b.given_up());
  EXPECT_EQ(memory->used(), 100u);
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
