// Names that another device chose, made safe to create in the download
// folder.
//
// A peer or a browser decides what a received item is called. Before such a
// name is used it loses everything that would let it leave its folder, hide
// from the user or fail on another file system, and it is cut so that every
// name the node creates fits the 255 bytes that file systems allow per name.
//
// All functions are pure and safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wf {

// The most bytes one name in a folder may have (NAME_MAX of the common file
// systems).
inline constexpr std::size_t kMaxNameBytes = 255;

// The most characters a sanitized name keeps, and how many characters of its
// extension survive the cut.
inline constexpr std::size_t kMaxFileNameChars = 120;
inline constexpr std::size_t kMaxExtensionChars = 20;

// The safe form of one path component, never empty:
//  1. Unicode normalization form C (ill-formed UTF-8 first becomes U+FFFD);
//  2. the control characters U+0000-U+001F and U+007F and the characters
//     " * / : < > ? \ | each become "_";
//  3. the trailing run of "." and " " goes; nothing left gives "_";
//  4. a stem (the text before the first ".") that is a reserved device name
//     of other systems (con, prn, aux, nul, com1-com9, lpt1-lpt9, in any
//     ASCII case) gets "_" in front;
//  5. a name of more than 120 characters keeps its first 120 - k characters
//     followed by its extension cut to k <= 20 characters;
//  6. a name still over 255 bytes is cut the same way at a character
//     boundary so that it fits.
// Nothing is trimmed after the cut, so a cut name may end in a dot or space.
std::string sanitize_file_name(std::string_view name);

// Where the extension of `name` starts: its last "." unless that is the
// first character; npos when it has none.
std::size_t name_extension_start(std::string_view name);

// `name` cut at a character boundary so that it is at most `max_bytes` bytes
// long, keeping its extension (cut to 20 characters) at the end; unchanged
// when it fits. REQUIRES: `name` is UTF-8.
std::string fit_name_bytes(std::string_view name, std::size_t max_bytes);

// The longest prefix of the UTF-8 text `text` that ends at a character
// boundary and has at most `max_bytes` bytes.
std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace wf
