#include "tui/term/surface.h"

#include <algorithm>

#include "tui/term/printable.h"
#include "tui/term/width.h"
#include "util/utf8.h"

namespace wf::term {

Surface::Surface(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      cells_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {}

void Surface::split_wide_at(int x, int y) {
  if (x < 0 || x >= width_) return;
  Cell& cell = cells_[index(x, y)];
  if (cell.is_continuation()) {
    // assign() rather than = " ": g++ 12 warns wrongly (-Wrestrict) about
    // the one-character literal.
    cell.symbol.assign(1, ' ');
    if (x > 0) cells_[index(x - 1, y)].symbol.assign(1, ' ');
  } else if (x + 1 < width_ && cells_[index(x + 1, y)].is_continuation()) {
    cells_[index(x + 1, y)].symbol.assign(1, ' ');
  }
}

void Surface::set_cell(int x, int y, std::string symbol, Style style, int cell_width) {
  split_wide_at(x, y);
  if (cell_width == 2) split_wide_at(x + 1, y);
  cells_[index(x, y)] = Cell{std::move(symbol), style};
  if (cell_width == 2) cells_[index(x + 1, y)] = Cell{"", style};
}

int Surface::put_text(int x, int y, std::string_view text, Style style, int max_width) {
  if (y < 0 || y >= height_ || x >= width_) return 0;
  const int limit = std::min(max_width, width_ - x);
  // What is drawn ends before the first character that would not fit whole;
  // which characters are printable is decided on that part alone, so that
  // an emoji's joiner never ends a row with nothing to join.
  std::u32string chars = decode_utf8_lossy(text);
  chars.resize(chars_within_width(chars, limit));
  int used = 0;
  int last = -1;  // column of the last character written, for zero-width marks
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (!printable_at(chars, i)) continue;
    const int w = char_width(c);
    if (w == 0) {
      if (last >= 0) append_utf8(cells_[index(last, y)].symbol, c);
      continue;
    }
    const int at = x + used;
    used += w;
    if (at < 0) continue;  // left of the surface: skipped but counted
    std::string symbol;
    append_utf8(symbol, c);
    set_cell(at, y, std::move(symbol), style, w);
    last = at;
  }
  return std::max(used, 0);
}

void Surface::clear(Rect area) {
  const Rect r = area.intersect(this->area());
  for (int y = r.y; y < r.bottom(); ++y) {
    split_wide_at(r.x, y);
    split_wide_at(r.right() - 1, y);
    for (int x = r.x; x < r.right(); ++x) cells_[index(x, y)] = Cell{};
  }
}

std::string Surface::row_text(int y) const {
  std::string out;
  if (y < 0 || y >= height_) return out;
  for (int x = 0; x < width_; ++x) out += cells_[index(x, y)].symbol;
  return out;
}

}  // namespace wf::term
