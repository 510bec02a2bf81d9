// Rectangle layout by constraints: an area cut into side-by-side columns or
// stacked rows, each a fixed length or a minimum that takes what is left.
//
// Minimums take precedence: when the area is too small for everything, each
// minimum gets its length first (as far as the area reaches) and the fixed
// lengths share what remains, earlier ones first. Space beyond all fixed
// lengths goes to the minimums, shared evenly (earlier ones take the odd
// cells). The pieces are laid out in order without gaps; with at least one
// minimum they cover the area exactly. Pure.
#pragma once

#include <span>
#include <vector>

#include "tui/term/rect.h"

namespace wf::term {

struct Constraint {
  enum class Kind { Length, Min };
  Kind kind = Kind::Length;
  int value = 0;

  static Constraint length(int n) { return Constraint{Kind::Length, n}; }
  static Constraint min(int n) { return Constraint{Kind::Min, n}; }
};

enum class Axis { Horizontal, Vertical };

// One rectangle per constraint, in order: columns for Horizontal, rows for
// Vertical, each spanning the whole other dimension of `area`.
std::vector<Rect> split(Rect area, Axis axis, std::span<const Constraint> constraints);

}  // namespace wf::term
