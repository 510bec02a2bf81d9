// The node-wide set of download paths that incoming transfers have claimed
// but not yet filled, and the choice of a free name against it and the disk.
//
// An accepted transfer claims one path per top-level item before any byte
// arrives, so that two offers received at the same time, or a transfer and a
// browser upload, never pick the same name while nothing exists on disk yet.
// The claim goes with release_names() when the transfer ends.
//
// ReservedNames is safe for concurrent use; a ClaimedPaths is reached only
// under its lock (ReservedNames::with), and each holder keeps the lock only
// for work that does not wait on the network.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "async/guarded.h"

namespace wf {

// Full paths (download folder joined with one top-level name). Paths are
// compared by their components, so "dl//a" and "dl/a" are one path.
class ClaimedPaths {
 public:
  bool contains(std::string_view path) const;
  void claim(std::string_view path);
  // Does nothing for a path that is not claimed.
  void release(std::string_view path);
  bool empty() const { return paths_.empty(); }

 private:
  std::set<std::string, std::less<>> paths_;
};

using ReservedNames = Guarded<ClaimedPaths>;

// `path` with repeated "/" and "." components dropped, and no trailing "/":
// the form in which ClaimedPaths compares paths.
std::string path_key(std::string_view path);

// True when `download_dir` joined with `name` is claimed in `claimed`, or
// when anything at all stands there on disk, a symbolic link included
// (whether or not it points anywhere). An error of the query counts as
// free.
bool name_in_use(std::string_view download_dir, const ClaimedPaths& claimed, std::string_view name);

// `name` when it is not in use, else the first numbered form ("__2", "__3",
// ... applied to `name` itself) that is not. There is no upper bound.
std::string pick_free_name(std::string_view download_dir, const ClaimedPaths& claimed,
                           std::string_view name, bool is_folder);

// Takes the lock and releases every path of `release_list`.
void release_names(ReservedNames& names, std::span<const std::string> release_list);

}  // namespace wf
