// Where the service's local socket lies for a data folder: "wf.sock" in the
// folder when that path is at most 100 bytes long, else "wf-<FNV-1a hash of
// the folder>.sock" in $XDG_RUNTIME_DIR, $TMPDIR or "/tmp/wf-<uid>" (the
// first whose joined path fits).
#pragma once

#include <string>
#include <string_view>

namespace wf {

std::string socket_path(std::string_view data_dir);

}  // namespace wf
