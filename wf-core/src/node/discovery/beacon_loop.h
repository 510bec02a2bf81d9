// The beacon loop: the node's UDP side of discovery. One task that
// announces this device with beacons on a schedule (bursts asking for an
// answer at 0, 1 and 3 s after the start, then one burst every 60 to 65 s),
// answers devices that ask for an answer, and turns every beacon it accepts
// into a DiscoveryEvent for the node.
//
// A burst sends one datagram to each target: the configured targets and,
// with `broadcast` on, 255.255.255.255 and the broadcast address of every
// IPv4 interface outside 127.0.0.0/8, all at the UDP port, in address
// order and without duplicates.
//
// Nothing but Stop and the end of the command queue ends the loop: receive
// and send errors and bad datagrams are ignored without a word.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "async/oneshot.h"
#include "async/queue.h"
#include "discovery/discovery_event.h"
#include "identity/local_info.h"
#include "platform/net_interfaces.h"

namespace wf {

struct BeaconConfig {
  std::vector<asio::ip::udp::endpoint> targets;  // always sent to
  std::uint16_t udp_port = 0;                    // the port of the broadcast targets
  bool broadcast = false;                        // add the broadcast targets to every burst
  LocalInfo info;                                // what the beacons announce
};

struct BeaconCommand {
  // Announce `info` from now on, with one burst at once (no "hi"); the
  // schedule stays as it is.
  struct Update {
    LocalInfo info;
  };
  // Start the bursts asking for an answer again, with one at once.
  struct Announce {};
  // Send one burst saying goodbye, answer `done`, end.
  struct Stop {
    OneshotSender<bool> done;
  };
  std::variant<Update, Announce, Stop> kind;
};

// A beacon target: "a.b.c.d:port" or "[ipv6]:port" with an optional
// numeric scope ("[fe80::1%2]:47820"). No host names, no default port.
std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

// The configured beacon targets that parse; the others are dropped.
std::vector<asio::ip::udp::endpoint> parse_beacon_targets(const std::vector<std::string>& texts);

// The targets of one burst, ascending (IPv4 before IPv6; by address, then
// port) and without duplicates. `interfaces` is what list_interfaces gave
// (nothing when it failed); only read with `broadcast` on.
std::vector<asio::ip::udp::endpoint> burst_targets(const BeaconConfig& config,
                                                   const std::vector<NetInterface>& interfaces);

// How long after a scheduled burst the next one is due: 1 s after the
// first (burst_count 0), 2 s after the second, then 60 s plus `jitter`.
std::chrono::milliseconds burst_interval(std::uint64_t burst_count,
                                         std::chrono::milliseconds jitter);

// A jitter of 0 to 4999 ms, uniformly drawn.
std::chrono::milliseconds draw_jitter();

// Sends one burst of the beacon of `config.info` with the flags given. A
// failed send is skipped; the burst goes on.
asio::awaitable<void> send_beacon_burst(asio::ip::udp::socket& socket, const BeaconConfig& config,
                                        bool hi, bool bye);

// The loop, owning `socket` (IPv4, bound, non-blocking) until it ends, with
// `events` the beacon source's sending end of the node's discovery-event
// queue. Ends after Stop (with its goodbye burst) or, without a goodbye,
// when every sending end of `commands` is gone.
asio::awaitable<void> beacon_loop(asio::ip::udp::socket socket, BeaconConfig config,
                                  QueueSender<DiscoveryEvent> events,
                                  QueueReceiver<BeaconCommand> commands);

}  // namespace wf
