/*
 * Finds a name that neither a claim nor the disk holds, and stores the claims under normalized
 * keys so that two spellings of one path meet. pick_free_name() claims nothing itself, so the
 * caller must hold the lock from the pick until claim().
 */
#include "filenames/reserved_names.h"

#include <sys/stat.h>

#include "filenames/numbered_name.h"
#include "store/dirs.h"

namespace wf {

std::string path_key(std::string_view path) {
  std::string out;
  if (path.starts_with('/')) out.push_back('/');
  std::size_t start = 0;
  // An empty part and "." add nothing, so "dl//./a/" gives "dl/a"; ".." is kept as it stands. The
  // last part sets end to the size, which takes start past it and ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out += part;
    }
    start = end + 1;
  }
  return out;
}

bool ClaimedPaths::contains(std::string_view path) const {
  return paths_.find(path_key(path)) != paths_.end();
}

void ClaimedPaths::claim(std::string_view path) { paths_.insert(path_key(path)); }

void ClaimedPaths::release(std::string_view path) {
  if (auto it = paths_.find(path_key(path)); it != paths_.end()) paths_.erase(it);
}

bool name_in_use(std::string_view download_dir, const ClaimedPaths& claimed,
                 std::string_view name) {
  const std::string path = join_path(download_dir, name);
  if (claimed.contains(path)) return true;
  // Whatever stands at the name takes it, a link that points nowhere too:
  // the received item could not be created there.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string pick_free_name(std::string_view download_dir, const ClaimedPaths& claimed,
                           std::string_view name, bool is_folder) {
  if (!name_in_use(download_dir, claimed, name)) return std::string(name);
  for (unsigned long long n = 2;; ++n) {
    // Built from `name` each time, so after "a__2" comes "a__3" and not "a__2__3".
    std::string candidate = numbered_name(name, number_suffix(n), is_folder);
    if (!name_in_use(download_dir, claimed, candidate)) return candidate;
  }
}

void release_names(ReservedNames& names, std::span<const std::string> release_list) {
  names.with([&](ClaimedPaths& claimed) {
    for (const std::string& path : release_list) claimed.release(path);
  });
}

}  // namespace wf
