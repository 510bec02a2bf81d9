// Unicode-aware text operations for names: trimming white space and
// lower-casing. Texts are UTF-8; invalid bytes are treated as U+FFFD.
// Stateless and safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "util/utf8.h"  // is_unicode_white_space

namespace wf {

// `text` without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// The full Unicode lower-case mapping: "İ" becomes "i" followed by U+0307,
// and a capital sigma at the end of a word becomes the final sigma.
std::string to_lower_full(std::string_view text);

}  // namespace wf
