/*
 * Measures and cuts text by code point, with char_width() behind every width; cutting decodes
 * first and encodes again, so no UTF-8 sequence is split.
 */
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

std::size_t chars_within_width(std::u32string_view chars, int room) {
  int used = 0;
  std::size_t n = 0;
  for (; n < chars.size(); ++n) {
    const int w = char_width(chars[n]);
    // A character of no width still passes when the room is used up, so combining marks stay with
    // their base; a negative room gives 0.
    if (used + w > room) break;
    used += w;
  }
  return n;
}

std::string cut_to_width(std::string_view text, int room) {
  const std::u32string chars = decode_utf8_lossy(text);
  std::string out;
  for (char32_t c : chars.substr(0, chars_within_width(chars, room))) append_utf8(out, c);
  return out;
}

std::string shorten_to_width(std::string_view text, int room) {
  if (static_cast<int>(text_width(text)) <= room) return std::string(text);
  if (room < 1) return std::string();
  // With room 4, "abcdef" becomes "abc…"; a wide character that would straddle the limit is
  // dropped, leaving the result a cell narrower.
  return cut_to_width(text, room - 1) + "…";
}

}  // namespace wf::term
