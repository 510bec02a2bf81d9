// The drawing surface: a grid of cells, each holding what one terminal cell
// shows (its symbol and style), plus where the terminal cursor goes.
//
// A frame is drawn into a Surface off-screen; FrameWriter then turns the
// difference from the previous frame into terminal output. A character two
// cells wide sits in its first cell; the second holds an empty symbol and
// is never written on its own. Writing over either half of a wide character
// blanks the other half, so the grid never holds half a character.
//
// A character that is not printable where it stands (printable_at(),
// tui/term/printable.h: control, format and default-ignorable characters,
// line and paragraph separators, and any joiner but one inside an emoji)
// never enters a cell: what a surface holds can always be written to a
// terminal without being read as a command, turning the line around or
// joining letters unseen.
// External synchronization required.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/term/rect.h"
#include "tui/term/style.h"

namespace wf::term {

struct Cell {
  std::string symbol = " ";  // one character and any zero-width marks; "" = second half
  Style style;

  bool is_continuation() const { return symbol.empty(); }
  friend bool operator==(const Cell&, const Cell&) = default;
};

class Surface {
 public:
  // A surface of blank cells; a negative size counts as 0.
  Surface(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  Rect area() const { return Rect{0, 0, width_, height_}; }

  // REQUIRES: (x, y) inside the surface.
  const Cell& at(int x, int y) const { return cells_[index(x, y)]; }

  // Writes `text` in `style` from (x, y) rightwards, using at most
  // `max_width` cells and stopping at the surface's right edge; returns the
  // cells used. A character that would not fit whole ends the text; the
  // characters of the part drawn that are not printable_at() there are
  // skipped; a zero-width character joins the cell before it (and is
  // dropped at the start). Nothing happens outside the surface.
  int put_text(int x, int y, std::string_view text, Style style, int max_width);

  // Resets every cell of `area` (clipped to the surface) to a blank in the
  // default style.
  void clear(Rect area);

  // Where the terminal cursor shows after this frame is written; nothing
  // hides it.
  void set_cursor(std::optional<Position> at) { cursor_ = at; }
  std::optional<Position> cursor() const { return cursor_; }

  // The symbols of row `y`, second halves of wide characters left out: the
  // row as a person reads it on the terminal.
  std::string row_text(int y) const;

  friend bool operator==(const Surface&, const Surface&) = default;

 private:
  std::size_t index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
           static_cast<std::size_t>(x);
  }
  // Puts one character of `cell_width` cells at (x, y), mending any wide
  // character it cuts in half.
  void set_cell(int x, int y, std::string symbol, Style style, int cell_width);
  void split_wide_at(int x, int y);

  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
  std::optional<Position> cursor_;
};

}  // namespace wf::term
