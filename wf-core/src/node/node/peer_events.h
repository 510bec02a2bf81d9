// The discovered-device table: what the discovery sources report, applied
// one event at a time. A found device is remembered (its saved record
// refreshed from what it announced) and handed to the connection
// scheduler; a goodbye forgets where it was and ends its session; a DNS-SD
// removal only ends its DNS-SD presence.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "async/queue.h"
#include "discovery/discovery_event.h"
#include "node/node.h"

namespace wf {

// Announcements come from anyone on the network, so what they can make the
// node keep is bounded. A device that is not saved yet is taken only while
// the device table has room for its presence (kMaxDiscoveredDevices; an
// entry that is no longer fresh and has no session makes room) and the
// saved devices number fewer than kMaxSavedDevices; otherwise its
// announcement is ignored: nothing is stored, published or dialled. Saved
// devices are always taken.
inline constexpr std::size_t kMaxSavedDevices = 1024;

// Applies one event as of `now` (the monotonic clock of the beacon times).
// Ignores an event about this device, one whose id is not a device id, and
// a new device beyond the bounds above.
// Takes the node's locks one at a time; never waits.
void apply_discovery_event(const std::shared_ptr<Node>& node, DiscoveryEvent event,
                           Clock::time_point now);

// Applies the events of `events` in order until the node stops or no
// sending end is left; events still queued then are dropped.
asio::awaitable<void> peer_event_loop(std::shared_ptr<Node> node,
                                      QueueReceiver<DiscoveryEvent> events);

}  // namespace wf
