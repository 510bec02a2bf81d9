// UTF-8 validation.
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

// `bytes` as UTF-8 text, each invalid sequence (its longest prefix that
// could start a valid one, or else one byte) replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace wf
