#include "tui/term/printable.h"

#include <utf8proc.h>

namespace wf::term {

namespace {

constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kTextSelector = 0xFE0E;
constexpr char32_t kEmojiSelector = 0xFE0F;

bool is_cc(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Default-ignorable code points that are not assigned yet: utf8proc knows
// only the assigned ones.
bool is_reserved_ignorable(char32_t c) {
  return c == 0x2065 || (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0xE0000 && c <= 0xE0FFF);
}

bool is_extended_pictographic(char32_t c) {
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->boundclass ==
         UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
}

bool is_skin_tone(char32_t c) { return c >= 0x1F3FB && c <= 0x1F3FF; }

bool is_keycap_base(char32_t c) { return (c >= U'0' && c <= U'9') || c == U'#' || c == U'*'; }

// Whether the characters before `end` end an emoji that a joiner may
// follow: an Extended_Pictographic character, alone or with its emoji
// presentation selector or a skin tone.
bool emoji_ends_at(std::u32string_view text, std::size_t end) {
  if (end == 0) return false;
  std::size_t last = end - 1;
  if ((text[last] == kEmojiSelector || is_skin_tone(text[last])) && last > 0) --last;
  return is_extended_pictographic(text[last]);
}

}  // namespace

bool is_unprintable(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return false;
  if (is_cc(c) || is_reserved_ignorable(c)) return true;
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  return p->ignorable || p->category == UTF8PROC_CATEGORY_CF ||
         p->category == UTF8PROC_CATEGORY_ZL || p->category == UTF8PROC_CATEGORY_ZP;
}

bool printable_at(std::u32string_view text, std::size_t i) {
  const char32_t c = text[i];
  if (!is_unprintable(c)) return true;
  if (c == kZeroWidthJoiner) {
    return i + 1 < text.size() && is_extended_pictographic(text[i + 1]) && emoji_ends_at(text, i);
  }
  if (c == kTextSelector || c == kEmojiSelector) {
    return i > 0 && (is_extended_pictographic(text[i - 1]) || is_keycap_base(text[i - 1]));
  }
  return false;
}

}  // namespace wf::term
