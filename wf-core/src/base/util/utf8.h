// UTF-8 validation, lossy conversion, normalization forms and trimming of
// Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wf {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogate
// code points, nothing above U+10FFFF, no cut-off sequence.
bool is_valid_utf8(std::string_view text);

// The length of the longest prefix of `text` that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view text);

// `text` with every ill-formed part replaced by U+FFFD, one replacement per
// maximal ill-formed subpart (the rule of Unicode's chapter 3, which is also
// what browsers and most languages' lossy decoders do).
std::string utf8_lossy(std::string_view text);

// The code points of `text`, each ill-formed part read as the one U+FFFD
// that utf8_lossy() puts there.
std::u32string decode_utf8_lossy(std::string_view text);

// Appends the UTF-8 form of the code point `c` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// The number of characters (Unicode scalar values) of `text`; each
// ill-formed part counts as the one U+FFFD that utf8_lossy() puts there.
std::size_t count_characters(std::string_view text);

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` without Unicode white space at either end. Bytes that are not
// well-formed UTF-8 are never trimmed.
std::string_view trim_unicode_white_space(std::string_view text);

// Unicode normalization form C (canonical composition) and form KD
// (compatibility decomposition) of well-formed UTF-8, NUL characters
// included; the text unchanged when the normalizer cannot allocate.
std::string to_nfc(std::string_view text);
std::string to_nfkd(std::string_view text);

}  // namespace wf
