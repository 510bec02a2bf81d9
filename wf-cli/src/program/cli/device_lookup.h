// Finding the device that the user named on the command line ("wf say
// <device>", "wf send <device>"): a name, a technical name, a device id, or
// the beginning of one of them, looked up in the node's device list.
//
// The device's id comes first: the id as `wf peers` prints it
// ("rbhc-xte5-eqwr", or without the dashes), the whole id, or any start of
// it at least as long as the printed one, in any case, picks the device
// whose id it is before any name does, so that another device cannot take
// a word the user copied from the list by naming itself so. Then an exact
// match (the technical name, the name or the device's own name ignoring
// case) beats every match by prefix (an id prefix of at least 4 bytes, also
// written with dashes, "rbhc-xte5"; the beginning of the name or the
// device's own name ignoring case). Case is compared through the full
// Unicode lower-case mapping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "cli/backend.h"
#include "ipc/peer_info.h"
#include "util/result.h"

namespace wf {

// The node's device list in the node's order, from a fresh hello. A refused
// hello or a failed connection gives an empty list. Never fails.
asio::awaitable<std::vector<PeerInfo>> fetch_peers(const Backend& backend);

// `word` as typed and `lower_word` its lower case.
bool device_matches_id(const PeerInfo& peer, std::string_view word, std::string_view lower_word);
bool device_matches_exactly(const PeerInfo& peer, std::string_view lower_word);
bool device_matches_prefix(const PeerInfo& peer, std::string_view lower_word);

// The one device of `peers` that `word` names: the id matches if there are
// any, else the exact matches if there are any, else the prefix matches.
// No candidate: 'no device called "{}"
// (try `wf peers`)'; several: '"{}" matches {}: {}' with each of them in
// list order as "{name} (id {prefix})", joined by ", ": the prefix is the
// shortest beginning of its id, 8 characters or more, that names it alone,
// so that the user can pick one by typing it. Pure.
Result<PeerInfo> resolve_device(const std::vector<PeerInfo>& peers, std::string_view word);

// Polls the device list every 300 ms until `word` resolves to an online
// device, for about 10 s. When time is up, the last list decides: the
// resolution error, or "{} is offline" for a device that never came online.
asio::awaitable<Result<PeerInfo>> find_device(const Backend& backend, std::string word);

// Gives an in-process node 4 s to hear from the devices around it before
// the device list or a message to everyone; returns at once for the
// service, which has been listening all along.
asio::awaitable<void> wait_for_discovery(const Backend& backend);

// How a device is shown in lists: its name, followed by " ({})" with the
// device's own name when that differs and is not empty.
std::string peer_label(const PeerInfo& peer);

}  // namespace wf
