/*
 * Turns a name from outside into one that can be created in a folder, working on code points for
 * the character rules and on UTF-8 bytes for the final length. sanitize_file_name() replaces,
 * trims, guards device names and cuts, in that order. fit_name_bytes() makes the last cut and also
 * serves callers that put something in front of a finished name.
 */
#include "filenames/sanitize.h"

#include <array>

#include "util/utf8.h"

namespace wf {

namespace {

bool is_forbidden(char32_t c) {
  if (c <= 0x1F || c == 0x7F) return true;
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|': return true;
    default: return false;
  }
}

char ascii_lower(char32_t c) {
  if (c >= U'A' && c <= U'Z') return static_cast<char>(c - U'A' + 'a');
  return c < 0x80 ? static_cast<char>(c) : '\0';
}

// The names that other systems keep for devices, whatever follows the first
// dot: a file called "con.txt" cannot be created there.
bool is_reserved_stem(std::u32string_view stem) {
  std::string lower;
  for (char32_t c : stem) {
    const char l = ascii_lower(c);
    // One non-ASCII character settles it, since the reserved names are plain ASCII.
    if (l == '\0') return false;
    lower.push_back(l);
  }
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  for (std::string_view r : kPlain) {
    if (lower == r) return true;
  }
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
         lower[3] >= '1' && lower[3] <= '9';
}

// The first `max_chars` characters of a name that has more, keeping its
// extension cut to kMaxExtensionChars.
std::u32string cap_characters(const std::u32string& name, std::size_t max_chars) {
  std::size_t k = 0;
  const std::size_t dot = name.rfind(U'.');
  if (dot != std::u32string::npos && dot != 0) {
    // k counts the dot: 130 characters ending in ".jpeg" give k = 5, so 115 come from the front
    // and 5 from the end.
    k = std::min(name.size() - dot, kMaxExtensionChars);
  }
  return name.substr(0, max_chars - k) + name.substr(dot == std::u32string::npos ? 0 : dot, k);
}

std::string encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

}  // namespace

std::size_t name_extension_start(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
  return dot;
}

std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out; while it continues a character, the cut moves back to
  // that character's start. For "aé" cut to 2 bytes, end goes from 2 to 1 and "a" is left.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string fit_name_bytes(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  std::string_view ext;
  if (const std::size_t dot = name_extension_start(name); dot != std::string_view::npos) {
    ext = name.substr(dot);
    std::size_t chars = 0;
    std::size_t end = 0;
    while (end < ext.size() && chars < kMaxExtensionChars) {
      ++end;
      while (end < ext.size() && (static_cast<unsigned char>(ext[end]) & 0xC0) == 0x80) ++end;
      ++chars;
    }
    // At most max_bytes long, so the subtraction below cannot wrap.
    ext = utf8_prefix_bytes(ext.substr(0, end), max_bytes);
  }
  std::string out(utf8_prefix_bytes(name, max_bytes - ext.size()));
  out += ext;
  return out;
}

std::string sanitize_file_name(std::string_view name) {
  std::u32string chars = decode_utf8_lossy(to_nfc(utf8_lossy(name)));
  for (char32_t& c : chars) {
    if (is_forbidden(c)) c = U'_';
  }
  while (!chars.empty() && (chars.back() == U'.' || chars.back() == U' ')) chars.pop_back();
  if (chars.empty()) return "_";
  const std::u32string_view stem = std::u32string_view(chars).substr(0, chars.find(U'.'));
  // Done after the trim, so "con." is caught as "con", and before the cut, so the added "_" counts
  // towards the 120.
  if (!stem.empty() && is_reserved_stem(stem)) chars.insert(chars.begin(), U'_');
  if (chars.size() > kMaxFileNameChars) chars = cap_characters(chars, kMaxFileNameChars);
  return fit_name_bytes(encode(chars), kMaxNameBytes);
}

}  // namespace wf
