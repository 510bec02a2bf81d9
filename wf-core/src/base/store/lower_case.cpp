/*
 * Lower-cases text either by code point with Unicode tables or byte by byte for ASCII alone. The
 * Unicode path decodes the whole text first, because a capital sigma takes its form from the
 * characters on both sides.
 */
#include "store/lower_case.h"

#include <utf8proc.h>

#include "util/utf8.h"

namespace wf {

namespace {

// Letters that have a case, for the final-sigma rule.
bool is_cased(char32_t c) {
  const auto cp = static_cast<utf8proc_int32_t>(c);
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT: return true;
    // Some characters outside the letter categories still have case, such as circled letters.
    default: return utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp;
  }
}

// Marks, format characters and modifiers that the final-sigma rule looks
// through, and the apostrophes and periods that may stand inside a word.
bool is_case_ignorable(char32_t c) {
  switch (c) {
    case U'\'':
    case U'.':
    case U':':
    case U'^':
    case U'`':
    case 0x00B7:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027: return true;
    default: break;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK: return true;
    default: return false;
  }
}

// In "ΑΣ." the period is skipped and the text ends, so the sigma is final; in "ΑΣ.Α" the later
// letter makes it an ordinary one. A lone "Σ" has no cased letter before it and is not final.
bool ends_word(const std::u32string& cps, std::size_t i) {
  bool before = false;
  // The test comes before the decrement, so `i` == 0 runs no round and the unsigned index stays in
  // range.
  for (std::size_t k = i; k-- > 0;) {
    if (is_case_ignorable(cps[k])) continue;
    before = is_cased(cps[k]);
    break;
  }
  if (!before) return false;
  for (std::size_t k = i + 1; k < cps.size(); ++k) {
    if (is_case_ignorable(cps[k])) continue;
    return !is_cased(cps[k]);
  }
  return true;
}

}  // namespace

std::string to_lower_full(std::string_view text) {
  const std::u32string cps = decode_utf8_lossy(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else if (c == 0x0130) {  // the one unconditional mapping to two code points
      // utf8proc_tolower returns a single code point, so the pair is written out here; CC 87 is
      // U+0307 in UTF-8.
      out += "i\xCC\x87";
    } else if (c == 0x03A3) {
      append_utf8(out, ends_word(cps, i) ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so none matches here.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace wf
