// Keys, pastes and the input line of the interactive screen: every
// terminal event ends up in handle_terminal_event, which edits the line,
// moves the cursor, scrolls, switches conversations, closes overlays,
// attaches pasted paths and, on Enter, runs a slash command, sends the
// attachments or sends the line as a chat message.
//
// Positions in the line are counted in characters; the line is UTF-8.
// Run on the screen loop's task only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tui/state.h"
#include "tui/term/terminal_event.h"

namespace wf::tui {

// Handles one event to its end, requests included. Never fails: a refused
// request becomes the status message or is ignored. A key press (no
// overlay open) also takes away the notices the last drawing showed (of
// one cut short, the part shown, so that its rest shows next), and then
// acts as it always does.
asio::awaitable<void> handle_terminal_event(TuiState& state, term::TerminalEvent event);

// Inserts `text` at the cursor and moves the cursor past it.
void insert_at_cursor(TuiState& state, std::string_view text);

// The byte offset at which character `n` (from 0) of `text` begins; the
// byte length of `text` when it has no more than n characters.
std::size_t char_byte_offset(std::string_view text, std::uint64_t n);

// The status after attaching `count` paths.
std::string attached_status(std::size_t count);

}  // namespace wf::tui
