/*
 * Measures and draws a line by walking its spans in order, each starting at the cell where the one
 * before it ended.
 */
#include "tui/term/text.h"

#include "tui/term/width.h"

namespace wf::term {

int line_width(const Line& line) {
  std::size_t width = 0;
  for (const Span& span : line) width += text_width(span.text);
  return static_cast<int>(width);
}

int draw_line(Surface& surface, Rect area, const Line& line, Align align) {
  if (area.empty()) return 0;
  int x = area.x;
  if (align == Align::Center) x += std::max((area.width - line_width(line)) / 2, 0);
  const int start = x;
  for (const Span& span : line) {
    const int room = area.right() - x;
    if (room <= 0) break;
    const int used = surface.put_text(x, area.y, span.text, span.style, room);
    x += used;
    // Fewer cells than the text needs means it was cut; stopping here keeps a later, narrower span
    // from filling the gap.
    if (used < static_cast<int>(text_width(span.text))) break;
  }
  return x - start;
}

}  // namespace wf::term
