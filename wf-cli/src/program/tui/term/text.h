// Styled text: a line made of spans, each with its own style, drawn into
// one row of a surface aligned left or centred and cut at the row's end.
#pragma once

#include <string>
#include <vector>

#include "tui/term/rect.h"
#include "tui/term/style.h"
#include "tui/term/surface.h"

namespace wf::term {

struct Span {
  std::string text;
  Style style;
};

using Line = std::vector<Span>;

enum class Align { Left, Center };

// The display width of the whole line.
int line_width(const Line& line);

// Draws `line` on the top row of `area`, within its width: from its left
// edge, or centred (the spare cells split with the odd one on the right;
// a line wider than the area starts at its left edge). Returns the cells
// used.
int draw_line(Surface& surface, Rect area, const Line& line, Align align = Align::Left);

}  // namespace wf::term
