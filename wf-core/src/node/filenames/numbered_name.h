// The numbered form of a name that is already taken in the download folder:
// "report.pdf" becomes "report__2.pdf", a folder "photos.2023" becomes
// "photos.2023__2".
//
// Pure and safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace wf {

// A folder: `name` followed by `suffix`. A file: when `name` has a "." other
// than its first character, the last one splits it into stem and extension
// and the result is stem, suffix, extension; otherwise name and suffix.
// When that would exceed 255 bytes, the stem (the whole name of a folder) is
// cut at a character boundary so that the result fits: a received name is
// at most that long already, and its numbered form must stay creatable.
std::string numbered_name(std::string_view name, std::string_view suffix, bool is_folder);

// The suffix of the n-th form: "__2", "__3", ...
std::string number_suffix(unsigned long long n);

}  // namespace wf
