/*
 * Computes piece sizes along one axis, then turns them into rectangles by walking a running
 * offset. The passes draw on one shared remainder, so Min pieces must be served before Length
 * pieces, and the surplus is known only after both.
 */
#include "tui/term/layout.h"

#include <algorithm>

namespace wf::term {

namespace {

// The length of each piece along the axis.
std::vector<int> lengths(int total, std::span<const Constraint> constraints) {
  std::vector<int> out(constraints.size(), 0);
  int left = std::max(total, 0);
  int mins = 0;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    if (constraints[i].kind != Constraint::Kind::Min) continue;
    // The clamp reads a negative value as 0 and keeps the remainder from dropping below zero.
    out[i] = std::clamp(constraints[i].value, 0, left);
    left -= out[i];
    ++mins;
  }
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    if (constraints[i].kind != Constraint::Kind::Length) continue;
    out[i] = std::clamp(constraints[i].value, 0, left);
    left -= out[i];
  }
  if (mins == 0) return out;
  // Total 10 with Min 3, Length 2, Min 2 leaves 3: share 1, odd 1, giving 5, 2 and 3.
  const int share = left / mins;
  int odd = left % mins;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    if (constraints[i].kind != Constraint::Kind::Min) continue;
    out[i] += share + (odd > 0 ? 1 : 0);
    if (odd > 0) --odd;
  }
  return out;
}

}  // namespace

std::vector<Rect> split(Rect area, Axis axis, std::span<const Constraint> constraints) {
  const bool across = axis == Axis::Horizontal;
  const std::vector<int> sizes = lengths(across ? area.width : area.height, constraints);
  std::vector<Rect> out;
  out.reserve(sizes.size());
  int at = across ? area.x : area.y;
  for (int size : sizes) {
    out.push_back(across ? Rect{at, area.y, size, area.height}
                         : Rect{area.x, at, area.width, size});
    at += size;
  }
  return out;
}

}  // namespace wf::term
