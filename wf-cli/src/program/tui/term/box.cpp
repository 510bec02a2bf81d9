/*
 * Paints a box in layers, each over the one before: border lines, then corners, then titles, so
 * the order of the calls decides what stays visible. draw_box works out the edges once, and its
 * helpers take end coordinates that lie one past the last cell.
 */
#include "tui/term/box.h"

#include <string_view>

namespace wf::term {

namespace {

void fill_row(Surface& s, int x0, int x1, int y, std::string_view symbol, Style style) {
  for (int x = x0; x < x1; ++x) s.put_text(x, y, symbol, style, 1);
}

void fill_column(Surface& s, int x, int y0, int y1, std::string_view symbol, Style style) {
  for (int y = y0; y < y1; ++y) s.put_text(x, y, symbol, style, 1);
}

// A title on the border row `y`, between the corners (or the box's edges).
void draw_title(Surface& s, Rect area, int y, const Box& box, const Line& title) {
  if (title.empty()) return;
  // A side without a border gives its cell to the title: an area 10 wide at x 0 leaves 8 cells
  // from x 1 with both sides, and all 10 with neither.
  const int left = area.x + ((box.sides & kLeft) ? 1 : 0);
  const int right = area.right() - ((box.sides & kRight) ? 1 : 0);
  draw_line(s, Rect{left, y, right - left, 1}, title);
}

}  // namespace

Rect draw_box(Surface& s, Rect area, const Box& box) {
  if (area.empty()) return Rect{area.x, area.y, 0, 0};
  const bool top = box.sides & kTop, bottom = box.sides & kBottom;
  const bool left = box.sides & kLeft, right = box.sides & kRight;
  const int last_x = area.right() - 1, last_y = area.bottom() - 1;
  if (top) fill_row(s, area.x, area.right(), area.y, "─", box.border);
  if (bottom) fill_row(s, area.x, area.right(), last_y, "─", box.border);
  if (left) fill_column(s, area.x, area.y, area.bottom(), "│", box.border);
  if (right) fill_column(s, last_x, area.y, area.bottom(), "│", box.border);
  // Both lines have already crossed this cell, so the corner must come after them.
  if (top && left) s.put_text(area.x, area.y, "┌", box.border, 1);
  if (top && right) s.put_text(last_x, area.y, "┐", box.border, 1);
  if (bottom && left) s.put_text(area.x, last_y, "└", box.border, 1);
  if (bottom && right) s.put_text(last_x, last_y, "┘", box.border, 1);
  if (top) draw_title(s, area, area.y, box, box.title);
  if (bottom) draw_title(s, area, last_y, box, box.bottom_title);

  Rect inner = area;
  if (left) ++inner.x, --inner.width;
  if (right) --inner.width;
  if (top) ++inner.y, --inner.height;
  if (bottom) --inner.height;
  // Borders can take more than there is: a width of 1 with both sides comes to -1 and is raised to
  // 0.
  inner.width = std::max(inner.width, 0);
  inner.height = std::max(inner.height, 0);
  return inner;
}

}  // namespace wf::term
