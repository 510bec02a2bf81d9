// How a received top-level item is named in the download folder: a label of
// its source, the local date and its sanitized name joined by "__", as in
// "laptop__2024-05-01__Photos".
//
// Safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace wf {

// The current local date as "%Y-%m-%d". A naming pass computes it once and
// uses the same value for all of its names.
std::string today_string();

// "{label}__{date}__{name}" for a `name` that sanitize_file_name() made.
// When that exceeds 255 bytes, `name` is cut (keeping its extension, as the
// sanitizer cuts) so that the whole fits.
// REQUIRES: label and date are short (a technical name, a browser's kind).
std::string received_name(std::string_view label, std::string_view date, std::string_view name);

}  // namespace wf
