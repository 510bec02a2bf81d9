/*
 * Checks how split divides a rectangle along one axis among fixed lengths and minimums, first by
 * widths alone and then by whole rectangles.
 */
#include "tui/term/layout.h"

#include <gtest/gtest.h>

#include <vector>

namespace wf::term {
namespace {

std::vector<int> widths(int total, std::vector<Constraint> constraints) {
  std::vector<int> out;
  for (const Rect& r : split(Rect{3, 1, total, 5}, Axis::Horizontal, constraints))
    out.push_back(r.width);
  return out;
}

TEST(Split, MinimumsComeFirstAndTakeWhatIsLeft) {
  using C = Constraint;
  struct Case {
    int total;
    std::vector<Constraint> constraints;
    std::vector<int> expected;
  };
  // Minimums are met first, lengths then take what they can in order, and any rest goes to the
  // minimums. With 40 cells, min(20) leaves 20 for length(28); in the last case 7 - (1 + 2 + 1)
  // leaves 3, shared as 2 and 1.
  const Case cases[] = {
      {100, {C::length(28), C::min(20)}, {28, 72}},
      {48, {C::length(28), C::min(20)}, {28, 20}},
      {40, {C::length(28), C::min(20)}, {20, 20}},  // the fixed column narrows
      {18, {C::length(28), C::min(20)}, {0, 18}},   // the minimum takes all there is
      {0, {C::length(28), C::min(20)}, {0, 0}},
      // The chat pane's rows: header, messages, offers, status, input.
      {20, {C::length(2), C::min(3), C::length(1), C::length(1), C::length(3)}, {2, 13, 1, 1, 3}},
      {4, {C::length(2), C::min(3), C::length(0), C::length(1), C::length(3)}, {1, 3, 0, 0, 0}},
      {7, {C::min(1), C::length(2), C::min(1)}, {3, 2, 2}},  // extra shared, the odd cell first
  };
  for (const Case& c : cases) EXPECT_EQ(widths(c.total, c.constraints), c.expected) << c.total;
}

TEST(Split, PiecesFollowEachOtherAndSpanTheOtherDimension) {
  const Constraint rows[] = {Constraint::length(2), Constraint::min(1)};
  const std::vector<Rect> r = split(Rect{3, 4, 10, 6}, Axis::Vertical, rows);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (Rect{3, 4, 10, 2}));
  // The second piece starts at 4 + 2 = 6 and gets the remaining 6 - 2 = 4 rows.
  EXPECT_EQ(r[1], (Rect{3, 6, 10, 4}));
}

}  // namespace
}  // namespace wf::term
