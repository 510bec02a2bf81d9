// The right-hand side of the screen for the open conversation: a header,
// the messages and transfers, the waiting offers, the status line and the
// input box with its attachments and the terminal cursor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tui/state.h"
#include "tui/term/rect.h"
#include "tui/term/surface.h"

namespace wf::tui {

// Paints the pane into `area` of `surface`. Writes `pane_height` (the
// message area's rows) and clamps `scroll` to the lines there are; places
// the cursor on the input line unless an overlay is open. Day labels are
// computed against `now_ms`.
void draw_chat_pane(TuiState& state, term::Surface& surface, term::Rect area, std::int64_t now_ms);

// How an attachment is listed: its last component when that is a plain
// name, else the whole path; bytes that are not UTF-8 are replaced.
std::string attachment_name(const std::filesystem::path& path);

}  // namespace wf::tui
