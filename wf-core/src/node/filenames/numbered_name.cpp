/*
 * Builds numbered names by putting a suffix such as "__2" before a file's extension or at the end
 * of a folder's name.
 */
#include "filenames/numbered_name.h"

#include "filenames/sanitize.h"

namespace wf {

std::string numbered_name(std::string_view name, std::string_view suffix, bool is_folder) {
  std::size_t split = name.size();
  if (!is_folder) {
    if (const std::size_t dot = name_extension_start(name); dot != std::string_view::npos) {
      split = dot;
    }
  }
  std::string tail(suffix);
  tail += name.substr(split);
  std::string_view stem = name.substr(0, split);
  // Only the stem is shortened. The second condition keeps the subtraction from wrapping; a tail
  // that fills the limit alone leaves the stem whole.
  if (stem.size() + tail.size() > kMaxNameBytes && tail.size() < kMaxNameBytes) {
    stem = utf8_prefix_bytes(stem, kMaxNameBytes - tail.size());
  }
  std::string out(stem);
  out += tail;
  return out;
}

std::string number_suffix(unsigned long long n) { return "__" + std::to_string(n); }

}  // namespace wf
