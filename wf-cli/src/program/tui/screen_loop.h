// The interactive screen's loop: it builds the screen state from the
// node's snapshot, prepares the terminal, reads terminal events on a
// thread of its own and then, on one task, takes key presses, the node's
// messages and the status timer one at a time, redrawing the whole screen
// after each. It leaves when the person quits or the node connection ends,
// always restoring the terminal before the backend is closed and before
// anything is printed.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/queue.h"
#include "cli/backend.h"
#include "tui/state.h"
#include "tui/term/terminal_event.h"
#include "util/result.h"

namespace wf::tui {

inline constexpr std::string_view kServiceStopped = "the Wobblefern service stopped";
inline constexpr std::string_view kStandalone =
    "No background service; running standalone until you quit.";

// How long a status message stays.
inline constexpr std::chrono::seconds kStatusLife{6};

// Everything the loop waits for comes through one queue: the reader
// thread's events and, copied by a task of their own, the node's messages.
using LoopItem = std::variant<term::TerminalEvent, BackendMsg>;

// One turn of the loop between two drawings: waits for the next item of
// `items` or the end of the status's life, whichever comes first, and
// handles it (a closed queue ends the screen as the end of the node
// connection does). A status older than kStatusLife is gone afterwards,
// however many items were waiting.
asio::awaitable<void> take_loop_item(TuiState& state, QueueReceiver<LoopItem>& items);

// The state the screen starts with: the snapshot's settings, devices,
// offers, unread counts and unfinished transfers; "everyone" selected.
// (The everyone history is loaded by opening it.)
TuiState initial_state(Backend backend, Snapshot snapshot);

// Takes the snapshot's settings, devices, offers, unread counts and
// unfinished transfers in place of those of `state`. A transfer that
// `state` shows and the snapshot lists as finished ends as its finishing
// event would end it (a failed, rejected or canceled one sets the status);
// one the snapshot no longer lists goes.
void adopt_snapshot(TuiState& state, Snapshot snapshot);

// The state the screen opens with: initial_state(), the everyone
// conversation open, the standalone status when the node runs in this
// process, and `notices` (what the node found in the data folder) kept
// apart from the status line: a status goes after kStatusLife, a notice
// stays until a key answers it.
// REQUIRES: runs as a task on the program's runtime.
asio::awaitable<TuiState> opening_state(Backend backend, Snapshot snapshot,
                                        std::vector<std::string> notices);

// Applies one message from the node to the state, awaiting any request it
// makes. After Missed it reads the node's whole state again and adopts it
// (adopt_snapshot), fetches the open conversation's history again (the
// other histories are fetched when opened) and lets no event of an entry
// recorded before that count in the unread counts. Returns true when
// the message rings the bell: an incoming entry outside the open
// conversation, a new offer, or a gap whose state read again shows what
// the screen did not: an offer it did not list, or a conversation other
// than the open one with more unread entries. What came in one gap rings
// once: when the state showed nothing new, the first event of an incoming
// entry outside the open conversation recorded before the state was read
// rings in its place, and the others of the gap do not. An unread count
// grows by one for each incoming entry outside the open conversation up to
// kUnreadWindow, where the node's count stops: the same entries give the
// same count wherever a gap fell among them. An offer is listed in
// `offers` (the screen shows it there, once, however often its event
// comes) until the node closes it.
asio::awaitable<bool> handle_backend_msg(TuiState& state, BackendMsg msg);

// ": text" for a present text; absent stays absent.
std::optional<std::string> colon_suffix(const std::optional<std::string>& text);

// The bell (BEL) on standard output; a failure is ignored.
void ring_bell();

// Runs the screen on an open backend with the terminal on standard input
// and output, shows the connection's notices (TuiState::notices) until a
// key answers them, shuts the backend down at the end, and gives the exit
// status: 0 after a plain quit, 1 after the node connection ended (with
// "wf: the Wobblefern service stopped" on standard error). A drawing
// failure or a terminal that cannot be prepared is the error.
asio::awaitable<Result<int>> run_screen(BackendConnection open);

}  // namespace wf::tui
