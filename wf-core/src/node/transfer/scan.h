// The scan of what a user chose to send: chosen files and folders become an
// OutgoingJob listing every file with its size and every folder to create.
//
// Links chosen by the user are followed (a link to a folder is sent as that
// folder, under the link's own name); links inside chosen folders are never
// followed and never sent. Folder entries are sorted by name per folder, in
// byte order, parents before children.
//
// Blocking: runs on the runtime's blocking pool. Touches only its own lists.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/outgoing_job.h"
#include "util/result.h"

namespace wf {

// The job for `paths` (relative to the current folder or absolute), with the
// given tid, peer_id and peer_name, a label by the rule of offer_summary()
// and `created` = now. The first problem ends the scan with one of these
// messages (the path being the one given):
//   "nothing to send"
//   "{path}: cannot make an empty path absolute"   (so ": ..." for "")
//   "{path}: {error}"  the current folder cannot be read, or a folder or an
//                      entry inside a chosen folder cannot be listed or
//                      examined
//   "not found: {path}"
//   "cannot send: {path}"   "/" or a path ending in ".."
//   "two items in the selection share the name \"{name}\""
//   "not a regular file or folder: {path}"
Result<OutgoingJob> scan_selection(std::string tid, std::string peer_id, std::string peer_name,
                                   std::span<const std::string> paths);

// Appends `rel` to `dirs`, then each entry of the folder at `abs` in name
// order: a regular file to `files` as "{rel}/{name}", a folder by recursion;
// anything else is skipped. Fails with the system's error when a folder
// cannot be listed or an entry's metadata cannot be read.
Status scan_folder(const std::string& abs, const std::string& rel, std::vector<ScannedFile>& files,
                   std::vector<std::string>& dirs);

// `path` made absolute the way the scan does it: a relative path joined to
// the current folder, "." components and repeated separators dropped, ".."
// kept, links not resolved, a trailing separator kept.
Result<std::string> absolute_path(std::string_view path);

}  // namespace wf
