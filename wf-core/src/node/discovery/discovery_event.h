// What the discovery sources (the UDP beacon loop and the DNS-SD worker)
// report to the node, on one unbounded queue that both feed and the node's
// discovery-event loop drains.
//
// Plain values; the texts are what the network said, unchecked: the node
// checks the device id and bounds the texts before it keeps any of them.
#pragma once

#include <asio/ip/address.hpp>
#include <string>
#include <variant>

#include "identity/local_info.h"

namespace wf {

struct DiscoveryEvent {
  // A device announced itself: by a beacon from `ip`, or (via_mdns) through
  // its DNS-SD service resolved to `ip`.
  struct Found {
    LocalInfo info;
    asio::ip::address ip;
    bool via_mdns = false;
  };
  // A device's beacon said goodbye.
  struct Bye {
    std::string id;
  };
  // A device's DNS-SD service went away.
  struct Removed {
    std::string id;
  };

  std::variant<Found, Bye, Removed> kind;
};

}  // namespace wf
