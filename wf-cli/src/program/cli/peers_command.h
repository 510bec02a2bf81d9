// `wf peers` and `wf peers --remove-unused` (run_peers, run_remove_unused
// in cli/actions.h), and the line of one device in the list.
#pragma once

#include <string>

#include "ipc/peer_info.h"

namespace wf {

// The line of one device, with its line end: the marker ("⊘" blocked, "●"
// online, "○" offline), the label (" 📌" after it when pinned) padded to 24
// characters, the technical name to 20, "phone" or the system to 8, the
// address to 15, and the fingerprint. Every text the device announced is
// made terminal-safe first.
std::string peer_line(const PeerInfo& peer);

}  // namespace wf
