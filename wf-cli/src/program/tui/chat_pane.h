// The right-hand side of the screen for the open conversation: a header,
// the messages and transfers, the notices the person must read, the
// waiting offers, the status line and the input box with its attachments
// and the terminal cursor.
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
//
// The notices are wrapped whole under the messages, which give up as many
// rows to them as they need; the rest of the pane keeps its rows, so the
// input box is never pushed off. When they do not all fit, as many whole
// ones as fit are shown, from the first (the first alone cut when even it
// does not fit), and `notices_shown` says how many (`notice_shown_to` how
// far the cut one goes). The first is shown from `notice_read` on.
void draw_chat_pane(TuiState& state, term::Surface& surface, term::Rect area, std::int64_t now_ms);

// How an attachment is listed: its last component when that is a plain
// name, else the whole path; bytes that are not UTF-8 are replaced.
std::string attachment_name(const std::filesystem::path& path);

}  // namespace wf::tui
