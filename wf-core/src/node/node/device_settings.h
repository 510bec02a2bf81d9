// What the user changes about the devices and the settings: private names,
// pins, blocks and file policies, read marks, the settings patch with its
// validation, manual addresses, and forgetting devices.
//
// Every operation takes the node's table locks one at a time (the state
// lock and, nested in it, the chat store's), never across a wait.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ipc/peer_info.h"
#include "ipc/request.h"
#include "node/node.h"
#include "util/result.h"

namespace wf {

// The fixed sentences of a refused settings change, in key order.
using ErrorList = std::vector<std::string>;

// The list joined with one space.
std::string join_error_list(const ErrorList& errors);

// Applies alias (trimmed, at most 48 characters), pinned, blocked and the
// file policy to a saved device. Errors: "unknown device", "The name is too
// long (max 48 characters).".
Result<PeerInfo> update_device_settings(const std::shared_ptr<Node>& node, const std::string& id,
                                        const PeerPatch& patch);

// Notes that the conversation was read now.
void mark_read(const std::shared_ptr<Node>& node, const std::string& conv);

// Every rule the given fields break, one fixed sentence each, in key order
// (manual addresses: one per bad entry); empty when the patch is valid.
ErrorList validate_config_patch(const ConfigPatch& patch);

// Validates the whole patch (every failing rule adds its sentence) and,
// when nothing fails, applies, saves and announces it. Gives whether a
// restart is needed (a port changed).
Result<bool, ErrorList> apply_settings_change(const std::shared_ptr<Node>& node, ConfigPatch patch);

// Adds a trimmed address to the manual addresses unless it is there, then
// applies that list as a settings change. Gives the change's refusal.
Result<bool, ErrorList> add_manual_peer(const std::shared_ptr<Node>& node,
                                        const std::string& address);

// Forgets an offline, unblocked device with its history. Errors: "unknown
// device", "{} is online; only offline devices can be removed.", "{} is
// blocked; unblock it first.".
Status remove_device(const std::shared_ptr<Node>& node, const std::string& id);

// The devices that could be forgotten without losing anything.
std::vector<std::string> unused_devices(const std::shared_ptr<Node>& node);

// Forgets every unused device; gives how many were forgotten.
std::size_t forget_unused_devices(const std::shared_ptr<Node>& node);

// Saved devices that nobody chose (no alias, pin, block or file policy, no
// conversation, offline) kept at most; a device greeting for the first time
// makes room by forgetting the ones met longest ago, once they are
// kUnchosenDevicesSlack more, so that a flood of new keys cannot grow the
// saved state without bound.
inline constexpr std::size_t kMaxUnchosenDevices = 256;
inline constexpr std::size_t kUnchosenDevicesSlack = 32;
void forget_oldest_unchosen_devices(Node& node);

}  // namespace wf
