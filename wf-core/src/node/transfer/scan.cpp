/*
 * Turns the paths chosen for sending into one OutgoingJob. scan_selection passes each path through
 * scan_item, which makes it absolute, takes its last component as the top-level name and adds a
 * single file or walks a folder with scan_folder. All items append to the same job and share one
 * set of names, so the total and the label are made only after the last item. The first failure
 * ends the scan and no partial job is returned.
 */
#include "transfer/scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include "store/dirs.h"
#include "store/folder_list.h"
#include "store/ids_and_text.h"
#include "transfer/offer_checks.h"
#include "util/utf8.h"

namespace wf {

namespace {

Result<std::string> current_folder() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      // Cuts the buffer at the terminating null that getcwd wrote, so the padding doesn't become
      // part of the path.
      buf.resize(std::char_traits<char>::length(buf.data()));
      return buf;
    }
    // ERANGE means the path did not fit, so the buffer doubles (256, 512, 1024) and the call is
    // repeated; other errors end the loop.
    if (errno != ERANGE) return Error::last_os_error();
    buf.resize(buf.size() * 2);
  }
}

// The last component of an absolute path, or nothing for "/" and a path
// that ends in "..".
std::optional<std::string_view> final_name(std::string_view abs) {
  while (!abs.empty() && abs.back() == '/') abs.remove_suffix(1);
  // Without its trailing slashes "/a/b/" gives "b", while "/" becomes empty and has no name.
  const std::string_view name = abs.substr(abs.find_last_of('/') + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

Error scan_failure(std::string text) { return Error(std::move(text), ErrorKind::InvalidInput); }

// Uses lstat so that a link is described as itself: kind_of then yields Other and scan_folder
// leaves it out instead of walking its target.
Result<struct stat> link_metadata(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::last_os_error();
  return st;
}

FolderEntry::Kind kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return FolderEntry::Kind::File;
  if (S_ISDIR(st.st_mode)) return FolderEntry::Kind::Folder;
  return FolderEntry::Kind::Other;
}

std::string label_of(const std::vector<ScannedTop>& tops, std::size_t file_count) {
  std::vector<OfferTop> items;
  items.reserve(tops.size());
  for (const ScannedTop& t : tops) items.push_back({t.name, t.dir});
  return offer_summary(items, file_count);
}

// Adds one chosen item to the job; the text of the failure when it cannot.
Status scan_item(const std::string& given, std::set<std::string>& names, OutgoingJob& job) {
  auto abs = absolute_path(given);
  if (!abs) return scan_failure(given + ": " + abs.error().message());
  struct stat st {};
  // Follows links, unlike the walk inside a folder: a chosen link to a folder is sent as a folder
  // under the link's own name.
  if (::stat(abs->c_str(), &st) != 0) return scan_failure("not found: " + given);
  const auto raw_name = final_name(*abs);
  if (!raw_name) return scan_failure("cannot send: " + given);
  std::string name = utf8_lossy(*raw_name);
  // Names are compared after utf8_lossy, so two different byte names that become the same text are
  // refused too.
  if (!names.insert(name).second) {
    return scan_failure("two items in the selection share the name \"" + name + "\"");
  }
  if (S_ISDIR(st.st_mode)) {
    if (Status s = scan_folder(*abs, name, job.files, job.dirs); !s) {
      return scan_failure(given + ": " + s.error().message());
    }
    job.tops.push_back({std::move(name), true, std::move(*abs)});
    return {};
  }
  if (S_ISREG(st.st_mode)) {
    // Name and path are copied here because the next line moves them away.
    job.files.push_back({name, *abs, static_cast<std::uint64_t>(st.st_size)});
    job.tops.push_back({std::move(name), false, std::move(*abs)});
    return {};
  }
  return scan_failure("not a regular file or folder: " + given);
}

}  // namespace

// Works on the text alone: in /home/u, "a//./b/" becomes "/home/u/a/b/". A ".." stays, since
// removing it by text could name another folder when a link precedes it.
Result<std::string> absolute_path(std::string_view path) {
  if (path.empty()) return Error("cannot make an empty path absolute", ErrorKind::InvalidInput);
  std::string out;
  if (path.front() != '/') {
    WF_TRY_ASSIGN(out, current_folder());
  }
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.ends_with('/')) out.push_back('/');
      out += part;
    }
    start = end + 1;
  }
  // Keeps a trailing slash, so stat still rejects a regular file given as "x/"; an empty result
  // here means the path was the root.
  if (out.empty() || (path.back() == '/' && !out.ends_with('/'))) out.push_back('/');
  return out;
}

Status scan_folder(const std::string& abs, const std::string& rel, std::vector<ScannedFile>& files,
                   std::vector<std::string>& dirs) {
  // Recorded before its contents, so parents precede children in dirs and an empty folder is still
  // listed.
  dirs.push_back(rel);
  WF_TRY_ASSIGN(std::vector<FolderEntry> entries, list_folder(abs));
  // Makes the order of files and dirs independent of the order in which the folder was listed.
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  for (const FolderEntry& entry : entries) {
    const std::string child_abs = join_path(abs, entry.name);
    const std::string child_rel = rel + "/" + utf8_lossy(entry.name);
    FolderEntry::Kind kind = entry.kind;
    if (kind == FolderEntry::Kind::Unknown) {
      WF_TRY_ASSIGN(const struct stat st, link_metadata(child_abs));
      kind = kind_of(st);
    }
    if (kind == FolderEntry::Kind::File) {
      WF_TRY_ASSIGN(const struct stat st, link_metadata(child_abs));
      files.push_back({child_rel, child_abs, static_cast<std::uint64_t>(st.st_size)});
    } else if (kind == FolderEntry::Kind::Folder) {
      WF_TRY(scan_folder(child_abs, child_rel, files, dirs));
    }
  }
  return {};
}

Result<OutgoingJob> scan_selection(std::string tid, std::string peer_id, std::string peer_name,
                                   std::span<const std::string> paths) {
  if (paths.empty()) return scan_failure("nothing to send");
  OutgoingJob job;
  job.tid = std::move(tid);
  job.peer_id = std::move(peer_id);
  job.peer_name = std::move(peer_name);
  std::set<std::string> names;
  for (const std::string& given : paths) WF_TRY(scan_item(given, names, job));
  for (const ScannedFile& f : job.files) job.total += f.size;  // wraps, as the sender's sum
  job.label = label_of(job.tops, job.files.size());
  job.created = now_millis();
  return job;
}

}  // namespace wf
