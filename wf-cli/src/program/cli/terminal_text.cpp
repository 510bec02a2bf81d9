#include "cli/terminal_text.h"

#include "tui/term/printable.h"
#include "util/utf8.h"

namespace wf {

namespace {

constexpr char32_t kEsc = 0x1B;
constexpr char32_t kBell = 0x07;
constexpr char32_t kReplacement = 0xFFFD;

// The C1 controls that open a sequence, and their 7-bit forms after ESC.
constexpr char32_t kC1Csi = 0x9B;
constexpr char32_t kC1StringTerminator = 0x9C;

// Command strings: DCS, SOS, OSC, PM and APC, each in its C1 form.
bool opens_command_string(char32_t c1) {
  return c1 == 0x90 || c1 == 0x98 || c1 == 0x9D || c1 == 0x9E || c1 == 0x9F;
}

// The C1 control that ESC followed by `c` (0x40 to 0x5F) stands for.
char32_t c1_of(char32_t c) { return c + 0x40; }

// Skips a control sequence whose parameters start at `i`: parameter and
// intermediate bytes up to the final byte, which is skipped too. A
// character that cannot belong to the sequence ends it without being
// skipped, as terminals abandon such a sequence there.
std::size_t skip_control_sequence(const std::u32string& s, std::size_t i) {
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x3F) ++i;
  if (i < s.size() && s[i] >= 0x40 && s[i] <= 0x7E) ++i;
  return i;
}

// Skips a command string starting at `i` up to and including its
// terminator: BEL, ESC "\" or the C1 string terminator. An unterminated
// string runs to the end of the text.
std::size_t skip_command_string(const std::u32string& s, std::size_t i) {
  while (i < s.size()) {
    const char32_t c = s[i];
    if (c == kBell || c == kC1StringTerminator) return i + 1;
    if (c == kEsc && i + 1 < s.size() && s[i + 1] == U'\\') return i + 2;
    ++i;
  }
  return i;
}

// Skips the sequence introduced by the C1 control `c1` whose body starts at
// `i`; returns where the text goes on.
std::size_t skip_c1_sequence(const std::u32string& s, char32_t c1, std::size_t i) {
  if (c1 == kC1Csi) return skip_control_sequence(s, i);
  if (opens_command_string(c1)) return skip_command_string(s, i);
  return i;  // a C1 control without a body
}

// Skips an escape sequence whose ESC is at `i`; returns where the text goes
// on.
std::size_t skip_escape(const std::u32string& s, std::size_t i) {
  ++i;  // the ESC
  if (i >= s.size()) return i;
  const char32_t c = s[i];
  if (c >= 0x40 && c <= 0x5F) return skip_c1_sequence(s, c1_of(c), i + 1);
  if (c >= 0x20 && c <= 0x2F) {  // intermediates, then one final character
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
    if (i < s.size() && s[i] >= 0x30 && s[i] <= 0x7E) ++i;
    return i;
  }
  if (c >= 0x30 && c <= 0x7E) return i + 1;  // a two-character escape
  return i;                                  // ESC before something else: only the ESC goes
}

}  // namespace

std::string terminal_safe(std::string_view text) {
  const std::u32string s = decode_utf8_lossy(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = s[i];
    if (c == kEsc) {
      i = skip_escape(s, i);
    } else if (c == kC1Csi || opens_command_string(c)) {
      i = skip_c1_sequence(s, c, i + 1);
    } else {
      append_utf8(out, term::printable_at(s, i) ? c : kReplacement);
      ++i;
    }
  }
  return out;
}

}  // namespace wf
