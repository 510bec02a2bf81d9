/*
 * Decodes, checks and repairs UTF-8 by hand, and leaves the normalization forms to utf8proc. The
 * base is step_at, which judges the sequence at one offset and says how many bytes to advance, at
 * least one, so the loops built on it end. At an ill-formed step the validator stops, the lossy
 * converters put U+FFFD and the trimmer sees text to keep. The functions share no state between
 * calls.
 */
#include "util/utf8.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <utf8proc.h>

namespace wf {

namespace {

// One step of decoding at s[i]: a well-formed sequence of `len` bytes, or,
// when `valid` is false, the `len` bytes of the maximal ill-formed subpart
// that one U+FFFD stands for.
struct Step {
  std::size_t len;
  bool valid;
};

// Requires i < n. The bytes E2 82 41 give {2, false}, and the next step reads 41 as a character of
// its own.
Step step_at(const unsigned char* s, std::size_t n, std::size_t i) {
  unsigned char c = s[i];
  if (c < 0x80) return {1, true};
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // 80 to BF are continuation bytes, C0 and C1 could only begin overlong forms, and F5 to FF
    // would lead above U+10FFFF.
    return {1, false};
  }
  // Only the second byte has a range that depends on the first. When it fails, the lead byte
  // stands alone: ED A0 80 becomes three ill-formed steps of one byte.
  if (i + 1 >= n || s[i + 1] < lo || s[i + 1] > hi) return {1, false};
  for (std::size_t k = 2; k < len; ++k) {
    // The k bytes before this one were good, so they form one subpart: F0 9F 98 at the end of the
    // text gives {3, false}.
    if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return {k, false};
  }
  return {len, true};
}

// The code point of a well-formed sequence.
char32_t decode(const unsigned char* s, std::size_t len) {
  // There are no checks here, so call it only after a valid step. E2 82 AC gives 0x2000 | 0x80 |
  // 0x2C = U+20AC.
  switch (len) {
    case 1: return s[0];
    case 2: return (char32_t(s[0] & 0x1F) << 6) | (s[1] & 0x3F);
    case 3: return (char32_t(s[0] & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    default:
      return (char32_t(s[0] & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) |
             (char32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
  }
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t chunk;
      // Copying avoids an unaligned read, and the mask tests the top bit of every byte, so byte
      // order does not matter.
      std::memcpy(&chunk, s + i, 8);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    Step step = step_at(s, n, i);
    if (!step.valid) return i;
    i += step.len;
  }
  return n;
}

bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

std::string utf8_lossy(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    // This is 0 when one ill-formed part directly follows another; the step below still moves i
    // forward.
    std::size_t good = valid_utf8_prefix(text.substr(i));
    out.append(text.substr(i, good));
    i += good;
    if (i < n) {
      out += "\xEF\xBF\xBD";
      i += step_at(s, n, i).len;
    }
  }
  return out;
}

std::u32string decode_utf8_lossy(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::u32string out;
  // A code point takes at least one byte, so n is an upper bound.
  out.reserve(n);
  for (std::size_t i = 0; i < n;) {
    const Step step = step_at(s, n, i);
    out.push_back(step.valid ? decode(s + i, step.len) : U'\uFFFD');
    i += step.len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t count_characters(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += step_at(s, text.size(), i).len) ++count;
  return count;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // begin == n means that nothing has been kept yet. Since end moves with each kept step, inner
  // white space stays: " a b " ends with begin 1 and end 4.
  std::size_t begin = n, end = 0;
  for (std::size_t i = 0; i < n;) {
    Step step = step_at(s, n, i);
    if (!step.valid || !is_unicode_white_space(decode(s + i, step.len))) {
      if (begin == n) begin = i;
      end = i + step.len;
    }
    i += step.len;
  }
  if (begin == n) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

namespace {

// The length is passed rather than relying on NUL termination, so that a
// NUL character is normalized like any other.
std::string map_utf8(std::string_view text, int options) {
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t len = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                            static_cast<utf8proc_ssize_t>(text.size()), &out,
                                            static_cast<utf8proc_option_t>(options));
  // A negative length is an error code, returned for ill-formed input as well as for a failed
  // allocation.
  if (len < 0) return std::string(text);
  std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
  // utf8proc allocates the buffer with malloc and leaves freeing it to the caller.
  std::free(out);
  return result;
}

}  // namespace

std::string to_nfc(std::string_view text) {
  return map_utf8(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
}

std::string to_nfkd(std::string_view text) {
  return map_utf8(text, UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
}

}  // namespace wf
