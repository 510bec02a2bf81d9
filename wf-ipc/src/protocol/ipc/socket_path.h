// Where the service's local socket lies for a data folder: "wf.sock" in the
// folder when that path is at most 100 bytes long; else a name derived from
// the folder, "wf-<64-bit FNV-1a of the folder's path as lossy UTF-8, 16
// hex digits>.sock", in the user's own folder "wf-<real user id>" inside
// the first of $XDG_RUNTIME_DIR and $TMPDIR that is set (even if empty,
// which leaves "wf-<uid>/" relative to the working folder), when the joined
// path fits in 100 bytes, else in "/tmp/wf-<uid>". A set but too long
// XDG_RUNTIME_DIR goes straight to the last folder. Those folders are often
// shared (/tmp): a name of its own there could be taken by another user
// first, so the socket goes one folder deeper, into one that the service
// makes private and that the front end checks (ipc/socket_trust.h).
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
