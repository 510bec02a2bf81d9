// One complete frame of the interactive screen: the outer frame with the
// title, the device list on the left, the chat pane on the right and, over
// everything, the open overlay (help, devices or a pairing QR code).
//
// The device list is 28 columns wide while the chat pane keeps 40; on a
// narrower screen the list narrows to 14 columns, and below that it is
// hidden so that the conversation stays readable (Up and Down still switch
// conversations). A title too long for the frame drops its fingerprint,
// then the technical name, then the program's name, before the display
// name is shortened.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ipc/peer_info.h"
#include "store/ids_and_text.h"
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
