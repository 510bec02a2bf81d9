/*
 * Maps an offered path to a local one, then renames the finished partial file to it. The path
 * functions cut parts off the front of a shrinking text view and touch no disk. The move keeps the
 * last parent folder open between calls, so consecutive files in one folder enter it once.
 */
#include "transfer/file_placer.h"

#include "filenames/numbered_name.h"
#include "filenames/sanitize.h"

namespace wf {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The next non-empty part of `rest` between separators.
std::optional<std::string_view> next_part(std::string_view& rest) {
  while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::size_t end = 0;
  while (end < rest.size() && !is_separator(rest[end])) ++end;
  std::string_view part = rest.substr(0, end);
  rest.remove_prefix(end);
  return part;
}

}  // namespace

std::optional<std::string> next_safe_component(ComponentWalk& walk) {
  while (std::optional<std::string_view> part = next_part(walk.rest)) {
    if (*part == "." || *part == "..") continue;
    return sanitize_file_name(*part);
  }
  return std::nullopt;
}

std::optional<std::string> local_relative_path(std::string_view rel, const TopNames& top_names) {
  std::optional<std::string_view> first = next_part(rel);
  if (!first) return std::nullopt;
  auto it = top_names.find(*first);
  if (it == top_names.end()) return std::nullopt;
  std::string path = it->second;
  // next_part() has already cut the first component off rel, so only the rest is walked: with
  // "docs" mapped to "docs__2", "docs/./a" becomes "docs__2/a".
  ComponentWalk walk{rel};
  while (std::optional<std::string> component = next_safe_component(walk)) {
    path += '/';
    path += *component;
  }
  return path;
}

Status FilePlacer::move_into_place(std::uint32_t idx, std::uint64_t inode,
                                   const std::string& local) {
  const std::size_t slash = local.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : local.substr(0, slash);
  const std::string name = local.substr(slash == std::string::npos ? 0 : slash + 1);
  // An empty parent means the download folder itself and also equals the initial target_rel_, so
  // target_ must be checked too.
  bool entered = !(target_ && target_rel_ == parent);
  if (entered) WF_TRY(enter_target(parent));
  const std::string partial = partial_file_name(idx);
  std::string candidate = name;
  for (unsigned long long n = 2;;) {
    const MoveNote note{idx, inode, parent.empty() ? candidate : parent + "/" + candidate};
    WF_TRY(moves_log_.append(move_note_line(note)));
    Status moved =
        platform::rename_no_replace_at(resume_folder_.fd(), partial, target_->fd(), candidate);
    if (moved) return moved;
    // A missing partial file can give NotFound as well; `entered` limits this to one retry, after
    // which the error is returned.
    if (moved.error().kind() == ErrorKind::NotFound && !entered) {
      // The folder held since an earlier file is gone: it is entered (or
      // made) again by its path, once.
      WF_TRY(enter_target(parent));
      entered = true;
      continue;
    }
    if (moved.error().kind() != ErrorKind::AlreadyExists) return moved;
    // Numbered from `name`, not from the last candidate, so suffixes don't pile up; n advances
    // only on a clash.
    candidate = numbered_name(name, number_suffix(n++), /*is_folder=*/false);
  }
}

Status FilePlacer::enter_target(const std::string& parent) {
  // Dropped first, so that after a failed open the next move enters its folder again.
  target_.reset();
  WF_TRY_ASSIGN(platform::OpenFolder folder,
                platform::open_folder_beneath(download_, parent, 0777));
  target_ = std::move(folder);
  target_rel_ = parent;
  return Status();
}

}  // namespace wf
