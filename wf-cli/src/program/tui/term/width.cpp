#include "tui/term/width.h"

#include <utf8proc.h>

#include "tui/term/printable.h"
#include "util/utf8.h"

namespace wf::term {

int char_width(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  if (is_unprintable(c)) return 0;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
}

std::size_t text_width(std::string_view text) {
  std::size_t width = 0;
  for (char32_t c : decode_utf8_lossy(text)) width += static_cast<std::size_t>(char_width(c));
  return width;
}

std::string cut_to_width(std::string_view text, int room) {
  std::string out;
  int used = 0;
  for (char32_t c : decode_utf8_lossy(text)) {
    const int w = char_width(c);
    if (used + w > room) break;
    used += w;
    append_utf8(out, c);
  }
  return out;
}

std::string shorten_to_width(std::string_view text, int room) {
  if (static_cast<int>(text_width(text)) <= room) return std::string(text);
  if (room < 1) return std::string();
  return cut_to_width(text, room - 1) + "…";
}

}  // namespace wf::term
