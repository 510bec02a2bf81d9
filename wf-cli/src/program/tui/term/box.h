// A box: single-line borders on chosen sides of a rectangle, with optional
// titles written into the top and bottom borders.
#pragma once

#include <cstdint>

#include "tui/term/rect.h"
#include "tui/term/style.h"
#include "tui/term/surface.h"
#include "tui/term/text.h"

namespace wf::term {

enum Side : std::uint8_t {
  kTop = 1 << 0,
  kBottom = 1 << 1,
  kLeft = 1 << 2,
  kRight = 1 << 3,
  kAllSides = kTop | kBottom | kLeft | kRight,
};

struct Box {
  std::uint8_t sides = kAllSides;
  Style border;       // style of the border lines and corners
  Line title;         // on the top border, at its left
  Line bottom_title;  // on the bottom border, at its left
};

// Draws the borders of `box` around the edge of `area` ("┌┐└┘│─" where two
// sides meet, lines elsewhere) and its titles, which start in the first
// cell after a corner and are cut before the opposite one. Returns the
// area inside the borders. Cells inside are left as they are.
Rect draw_box(Surface& surface, Rect area, const Box& box);

}  // namespace wf::term
