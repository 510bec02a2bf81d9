// A rectangle of terminal cells: its top-left cell and its size.
#pragma once

#include <algorithm>

namespace wf::term {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  int right() const { return x + width; }    // one past the last column
  int bottom() const { return y + height; }  // one past the last row
  bool empty() const { return width <= 0 || height <= 0; }
  // The part of this rectangle that also lies in `other`.
  Rect intersect(const Rect& other) const {
    const int l = std::max(x, other.x), t = std::max(y, other.y);
    const int r = std::min(right(), other.right()), b = std::min(bottom(), other.bottom());
    return Rect{l, t, std::max(r - l, 0), std::max(b - t, 0)};
  }
  // One row of this rectangle, `dy` rows down (empty when outside).
  Rect row(int dy) const {
    if (dy < 0 || dy >= height) return Rect{x, y, 0, 0};
    return Rect{x, y + dy, width, 1};
  }

  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Position {
  int x = 0;
  int y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

}  // namespace wf::term
