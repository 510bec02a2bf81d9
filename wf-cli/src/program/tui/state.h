// The one record of the interactive screen (`TuiState`): what the screen
// loop builds from the node's snapshot, what the key and command handlers
// change and what the drawing reads. Only the loop's task touches it;
// nothing in it is locked. External synchronization required.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/backend.h"
#include "ipc/peer_info.h"
#include "ipc/pending_offer.h"
#include "ipc/transfer_snapshot.h"
#include "store/chat_entry.h"
#include "store/config.h"

namespace wf::tui {

inline constexpr std::string_view kEveryone = "everyone";

// The popup shown over the screen.
struct Overlay {
  struct Help {
    friend bool operator==(const Help&, const Help&) = default;
  };
  struct Devices {
    friend bool operator==(const Devices&, const Devices&) = default;
  };
  struct Qr {
    std::vector<std::string> lines;  // the code as text lines, one per row
    std::string link;                // the pairing link, shown under the code
    friend bool operator==(const Qr&, const Qr&) = default;
  };

  std::variant<Help, Devices, Qr> kind;
};

// The status-line message and when it was set (monotonic clock), so that
// the loop can clear it a fixed time later.
struct StatusLine {
  std::string text;
  std::chrono::steady_clock::time_point set_at;
};

struct TuiState {
  std::string fingerprint;
  Config settings;
  std::vector<PeerInfo> devices;     // in the node's order
  std::string selected{kEveryone};   // the open conversation: "everyone" or a device id
  std::vector<PendingOffer> offers;  // oldest first
  std::string input;                 // may hold line feeds (from pastes)
  std::uint64_t cursor = 0;          // in characters of `input`, 0..its character count
  std::vector<std::filesystem::path> attachments;
  std::optional<StatusLine> status;
  // What the person must read about the data folder, told once at start (a
  // file that did not read, what is in use instead, where its bytes are
  // kept), oldest first. Each is shown whole, apart from the status line
  // and its timer, and stays until a key is pressed after it was drawn; one
  // taller than the room there is goes a part at a time, each key press
  // moving on to its next part.
  std::vector<std::string> notices;
  // The bytes of the first notice's drawn text (terminal_safe() of it)
  // that key presses moved past; it is shown from there on.
  std::size_t notice_read = 0;
  // How many of `notices`, from the first, the last drawing showed whole;
  // when it showed only a part of the first, 0, and `notice_shown_to` is
  // the byte of the drawn text that part ends at (else 0).
  std::size_t notices_shown = 0;
  std::size_t notice_shown_to = 0;
  std::optional<std::string> quit;  // "" = plain quit, else the exit message
  std::optional<Overlay> overlay;
  std::map<std::string, std::vector<ChatEntry>> histories;  // oldest first; absent = not loaded
  // Unread counts by conversation, as the node counts them: the received
  // entries among a conversation's last kUnreadWindow, so none is larger.
  // Taken from the node's state, then one more for each incoming entry
  // outside the open conversation.
  std::map<std::string, std::uint32_t> unread;
  // Set when the state was read again after a gap in the node's events:
  // the time (milliseconds since the Unix epoch, this machine's clock) just
  // before it was asked for. An incoming entry recorded before it is in
  // the unread counts read then, so its event, which may still come, adds
  // nothing to them.
  std::optional<std::int64_t> counted_before;
  // Whether the bell has rung for what came in the last gap. It rings once
  // for all of it: for what the state read again showed new or, when that
  // showed nothing new, for the first incoming entry of the gap whose event
  // still comes (one recorded before `counted_before`).
  bool rang_for_gap = false;
  std::map<std::string, TransferSnapshot> transfers;  // unfinished ones only, by transfer id
  Backend backend;                 // in-process node: "standalone"; service connection: "service"
  std::uint64_t scroll = 0;        // lines scrolled up from the newest
  std::uint64_t pane_height = 10;  // rows of the message area at the last drawing
};

// Makes `text` the status message, stamped `now`; the previous one is
// dropped.
void set_status(TuiState& state, std::string text,
                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
void set_status_text(TuiState& state, std::string_view text,
                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace wf::tui
