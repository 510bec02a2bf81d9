// The full Unicode lower-case mapping, for names: deriving technical names
// and ordering device names; and the plain ASCII one. Stateless and safe for
// concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace wf {

// `text` (UTF-8; ill-formed parts count as U+FFFD, as in utf8_lossy())
// lower-cased with the full mapping: "İ" becomes "i" followed by U+0307, and
// a capital sigma that ends a word becomes the final sigma.
std::string to_lower_full(std::string_view text);

// `text` with A-Z lowered and every other byte unchanged: for protocol words
// and names compared without regard to ASCII case.
std::string ascii_lower(std::string_view text);

}  // namespace wf
