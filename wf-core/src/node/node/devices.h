// The saved devices as the node shows them: display names, the device list
// in its order, and the debounced publication of that list.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/peer_info.h"
#include "node/node.h"
#include "util/function_ref.h"

namespace wf {

// The saved record of `id`, created with the defaults of a device seen for
// the first time (its fingerprint as name) when there is none.
// REQUIRES: the caller holds the state lock (the State is under it).
SeenPeer& seen_peer_entry(State& state, const std::string& id);

// Applies `change` to the saved record of `id` (seen_peer_entry) under the
// state lock, then schedules a save and, when something a front end shows
// changed (name, technical name, host, port or kind), the publication of
// the device list. `change` must not wait or take a lock.
void refresh_saved_device(Node& node, const std::string& id, FunctionRef<void(SeenPeer&)> change);

// The alias when it is not empty, else the saved name (even empty), else the
// fingerprint of the id for a device that is not saved.
std::string device_display_name(Node& node, const std::string& id);

// Every saved device but this one as front ends see it: pinned first, then
// unblocked before blocked, online before offline, then by lower-cased
// name. Takes the sessions lock, then (after releasing it) the state lock.
std::vector<PeerInfo> build_peer_list(Node& node);

// The record of `id` in a device list; nothing when it is not listed.
std::optional<PeerInfo> find_peer(const std::vector<PeerInfo>& list, const std::string& id);

// Publishes the device list 150 ms from now unless a publication is already
// on its way (which will include this change).
void schedule_peers_publish(const std::shared_ptr<Node>& node);

}  // namespace wf
