// Finding the device that the user named on the command line ("wf say
// <device>", "wf send <device>"): a name, a technical name, a device id, or
// the beginning of one of them, looked up in the node's device list.
//
// The device's id comes first, in the two forms that cannot be taken for
// anything else: the id as `wf peers` prints it ("rbhc-xte5-eqwr", its
// first 12 characters in groups of four joined by dashes) and the whole id,
// in upper or lower case, pick the device whose id it is before any name
// does, so that another device cannot take a word the user copied from the
// list by naming itself so. Any other word is a name first: an exact match (the
// technical name, the name or the device's own name ignoring case) beats
// every match by prefix (an id prefix of at least 4 bytes, also written
// with dashes, "rbhc-xte5"; the beginning of the name or the device's own
// name ignoring case), except that a word that is one device's name and
// begins another device's id names both, and is refused as ambiguous: no
// device can take what the user sends by an id prefix by naming itself
// so, and no device can take a name from its owner by claiming an id that
// begins with it. Case is compared through the full Unicode lower-case
// mapping.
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

// Whether the device word in lower case, `lower_word`, is the device's id,
// whole or as `wf peers` prints it;
bool device_matches_id(const PeerInfo& peer, std::string_view lower_word);
// its technical name, name or own name;
bool device_matches_exactly(const PeerInfo& peer, std::string_view lower_word);
// or the beginning of its id (4 bytes or more, with or without the dashes
// of `wf peers`), of its name or of its own name.
bool device_matches_prefix(const PeerInfo& peer, std::string_view lower_word);

// The one device of `peers` that `word` names: the id matches if there are
// any; else, when some device matches exactly, those together with the
// devices whose id `word` begins; else the prefix matches. No candidate:
// 'no device called "{}" (try `wf peers`)'; several: '"{}" matches {}: {}'
// with each of them in list order as "{name} (id {id})", joined by ", ":
// the id as `wf peers` prints it, or the whole id when another device of
// `peers` prints the same, so that typing it picks that device. Pure.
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
