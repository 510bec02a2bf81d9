// Where the service's local socket lies for a data folder: "wf.sock" in the
// folder when that path is at most 100 bytes long; else a name derived from
// the folder, "wf-<64-bit FNV-1a of the folder's path as lossy UTF-8, 16
// hex digits>.sock", in the first of $XDG_RUNTIME_DIR and $TMPDIR that is
// set (even if empty, which leaves the bare name), when the joined path
// fits in 100 bytes, else in "/tmp/wf-<real user id>". A set but too long
// XDG_RUNTIME_DIR goes straight to the last folder.
//
// The front end and the service compute the same path. Nothing here
// creates a folder. Safe to call from any thread, as long as nothing
// changes the environment at the same time.
#pragma once

#include <string>
#include <string_view>

namespace wf {

std::string socket_path(std::string_view data_dir);

}  // namespace wf
