// The node's side of discovery: starting the two sources (the UDP beacon
// loop and the DNS-SD worker) with this device's identity, telling them a
// new one, and stopping them.
//
// A source that cannot start is a warning, never a failed start: "UDP
// discovery unavailable on port {}: {}" or "mDNS discovery unavailable:
// {}", and the node runs on with the other.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "async/queue.h"
#include "discovery/discovery_event.h"
#include "node/node.h"

namespace wf {

// Starts what the node's options ask for, each source with a sending end of
// `events`, and keeps their handles in node.discovery.
void start_discovery(const std::shared_ptr<Node>& node, const QueueSender<DiscoveryEvent>& events);

// Tells the running sources this device's current identity (after a
// change of its names): the DNS-SD worker registers again, the beacon loop
// announces at once. Takes the discovery lock, then (inside it) the state
// lock.
void announce_identity(Node& node);

// Takes the handles out of the node and stops both sources: the beacon
// loop says goodbye (waited for at most 1 s), the DNS-SD worker is stopped
// on the blocking pool.
asio::awaitable<void> stop_discovery(Node& node);

}  // namespace wf
