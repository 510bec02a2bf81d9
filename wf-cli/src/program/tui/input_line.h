// The input line and the keys that act on the screen state alone: editing
// with the cursor counted in characters, scrolling, clearing, quitting,
// closing an overlay. Keys whose effect needs the node (Enter, switching
// conversations) are handed back to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tui/state.h"
#include "tui/term/event.h"

namespace wf::tui {

// The byte offset at which the `n`-th character (from 0) of `text` begins;
// the byte length of `text` when it has no more than `n` characters.
std::size_t char_byte_offset(std::string_view text, std::uint64_t n);

// Inserts `text` into `input` at the cursor and moves the cursor past it.
void insert_at_cursor(TuiState& state, std::string_view text);

// A pasted text as it goes into the input line: every CR LF becomes one
// line feed; a lone carriage return stays.
std::string paste_line_ends(std::string_view text);

// Takes a paste: when it names paths that all exist, they are attached
// (after any already attached) and the status says how many; otherwise the
// text goes into the line with paste_line_ends(). Dropped while an overlay
// is open.
void apply_paste(TuiState& state, std::string_view text);

// What a key leaves to the caller.
enum class KeyAction { None, Enter, PreviousConversation, NextConversation };

// Applies one key event: with an overlay open, a press only closes it and
// everything else is dropped; otherwise releases are dropped and presses
// and repeats act by the key table.
KeyAction apply_key(TuiState& state, const term::KeyEvent& key);

}  // namespace wf::tui
