// The operations on conversations and settings that the keys, the slash
// commands and the screen loop share. Each works on the screen state and
// reaches the node only through backend_request, awaiting every reply
// before it returns. Run on the screen loop's task only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "ipc/request.h"
#include "tui/state.h"

namespace wf::tui {

inline constexpr std::string_view kFilesNeedDevice =
    "Files go to one device: pick it on the left first.";

// Makes the conversation `key` ("everyone" or a device id) the open one:
// fetches its history (at most 500 entries) when none is loaded yet, and
// marks it read when it had an unread count.
asio::awaitable<void> open_conversation(TuiState& state, std::string key);

// After a gap in the node's events, when every loaded history may lack
// entries: forgets them all (each is fetched again when opened), fetches
// the open conversation's again, and marks it read when the counts read
// again gave it an unread count. The scroll position stays.
asio::awaitable<void> reload_open_conversation(TuiState& state);

// Opens the conversation `delta` places (+1 or -1) from the open one in
// the device list's order, wrapping around.
asio::awaitable<void> switch_conversation(TuiState& state, int delta);

// Sends the attached paths to the open device; in the everyone
// conversation they stay attached with kFilesNeedDevice as the status.
asio::awaitable<void> send_attachments(TuiState& state);

// Applies `patch` and reports it with `message` (noting when it takes a
// restart), or with the node's refusal.
asio::awaitable<void> change_setting(TuiState& state, ConfigPatch patch, std::string_view message);

// The unfinished transfer with device `key` that started last, if any.
std::optional<TransferSnapshot> latest_transfer_for_peer(
    const std::map<std::string, TransferSnapshot>& transfers, std::string_view key);

}  // namespace wf::tui
