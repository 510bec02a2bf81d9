// One complete frame of the interactive screen: the outer frame with the
// title, the device list on the left, the chat pane on the right and, over
// everything, the open overlay (help, devices or a pairing QR code).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ipc/peer_info.h"
#include "store/helpers.h"
#include "tui/state.h"
#include "tui/term/surface.h"

namespace wf::tui {

// Paints the whole frame from `state` into `surface` (which should start
// blank). Reads the state only, apart from the chat pane's scroll fields.
void draw_screen(term::Surface& surface, TuiState& state, std::int64_t now_ms = now_millis());

// The conversation keys in the order of the device list: "everyone", then
// each device's id.
std::vector<std::string> conversation_ids(const std::vector<PeerInfo>& devices);

}  // namespace wf::tui
