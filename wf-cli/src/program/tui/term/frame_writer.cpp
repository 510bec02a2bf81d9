#include "tui/term/frame_writer.h"

#include <algorithm>

#include "tui/term/width.h"

namespace wf::term {

namespace {

void append_color(std::string& out, Color c, int base, int bright_base) {
  if (c == Color::Default) return;
  const int index = static_cast<int>(c);
  out += ';';
  out += std::to_string(index < 8 ? base + index : bright_base + index - 8);
}

std::string move_to(int x, int y) {
  return "\x1b[" + std::to_string(y + 1) + ";" + std::to_string(x + 1) + "H";
}

// Writes the changed cells of `next` compared with `prev` (same size);
// false when there were none.
bool append_changes(std::string& out, const Surface& prev, const Surface& next) {
  Style current;               // the terminal's attributes: default at the start of a render
  std::optional<Position> at;  // where the terminal's cursor stands, when known
  for (int y = 0; y < next.height(); ++y) {
    for (int x = 0; x < next.width(); ++x) {
      const Cell& cell = next.at(x, y);
      if (cell == prev.at(x, y) || cell.is_continuation()) continue;
      if (at != Position{x, y}) out += move_to(x, y);
      if (cell.style != current) {
        out += sgr(cell.style);
        current = cell.style;
      }
      out += cell.symbol;
      at = Position{x + std::max<int>(static_cast<int>(text_width(cell.symbol)), 1), y};
    }
  }
  if (current != Style{}) out += "\x1b[0m";
  return at.has_value();
}

}  // namespace

std::string sgr(const Style& style) {
  std::string out = "\x1b[0";
  if (style.attrs & kBold) out += ";1";
  if (style.attrs & kDim) out += ";2";
  if (style.attrs & kReversed) out += ";7";
  append_color(out, style.fg, 30, 90);
  append_color(out, style.bg, 40, 100);
  out += 'm';
  return out;
}

std::string FrameWriter::render(const Surface& next) {
  std::string out;
  if (!previous_ || previous_->width() != next.width() || previous_->height() != next.height()) {
    out += "\x1b[0m\x1b[2J";
    previous_.emplace(next.width(), next.height());
    previous_->set_cursor(std::nullopt);
  }
  const bool wrote = append_changes(out, *previous_, next);
  const std::optional<Position> cursor = next.cursor();
  if (cursor) {
    // Writing moved the terminal's cursor; otherwise it is still in place.
    if (wrote || previous_->cursor() != cursor) out += move_to(cursor->x, cursor->y);
    if (!cursor_shown_) out += "\x1b[?25h";
  } else if (cursor_shown_) {
    out += "\x1b[?25l";
  }
  cursor_shown_ = cursor.has_value();
  *previous_ = next;
  return out;
}

}  // namespace wf::term
