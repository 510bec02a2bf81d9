/*
 * Starts, updates and stops the two ways a node is discovered, UDP beacons and DNS-SD. Each starts
 * on its own, and a failure becomes a startup warning while the other carries on. The running
 * parts are kept as one set of handles under the discovery lock: start_discovery puts it there,
 * announce_identity sends new details through it, and stop_discovery takes it out before ending
 * the parts.
 */
#include "node/discovery_handles.h"

#include <fcntl.h>

#include <chrono>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "async/blocking_pool.h"
#include "async/oneshot.h"
#include "async/race.h"
#include "platform/platform.h"

namespace wf {

namespace {

using asio::ip::udp;

// How long stopping waits for the beacon loop's goodbye.
constexpr std::chrono::seconds kBeaconStopWait{1};

Status from_asio(const asio::error_code& ec) {
  if (!ec) return {};
  return Error::from_errno(ec.value());
}

// The beacon socket: IPv4, close-on-exec, no SIGPIPE, address reuse,
// broadcast allowed, non-blocking, bound to 0.0.0.0 at `port`.
Result<udp::socket> open_beacon_socket(const asio::any_io_executor& ex, std::uint16_t port) {
  udp::socket socket(ex);
  asio::error_code ec;
  socket.open(udp::v4(), ec);
  WF_TRY(from_asio(ec));
  if (::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC) != 0) return Error::last_os_error();
  WF_TRY(platform::suppress_sigpipe(socket.native_handle()));
  // Each step runs only while ec is clear, so the check at the end reports the first failure and
  // not the outcome of a later call. Address reuse has to be set before bind to have an effect on
  // it.
  socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
  WF_TRY(from_asio(ec));
  return socket;
}

// Starts the beacon loop; its command queue's sending end, or nothing
// (with a warning) when the socket cannot be set up.
std::optional<QueueSender<BeaconCommand>> start_beacons(const std::shared_ptr<Node>& node,
                                                        const LocalInfo& info,
                                                        const QueueSender<DiscoveryEvent>& events,
                                                        std::uint16_t& bound_port) {
  // Copied out under the state lock, so that the socket is set up without holding it.
  const auto [udp_port, target_texts] = node->state.with(
      [](const Settings& s) { return std::make_pair(s.config.udp_port, s.config.beacon_targets); });
  auto socket = open_beacon_socket(node->runtime.executor(), udp_port);
  asio::error_code ec;
  // Asks the socket for its real port: with a configured port of 0 the system picks one, say
  // 40123, and that is what the beacon configuration and the caller get.
  const udp::endpoint local = socket ? socket->local_endpoint(ec) : udp::endpoint();
  if (!socket || ec) {
    // Two failures meet here: the socket could not be opened, or it was opened but its local
    // address could not be read, in which case the reason is in ec.
    const Error error = socket ? Error::from_errno(ec.value()) : socket.error();
    node->add_startup_warning("UDP discovery unavailable on port " + std::to_string(udp_port) +
                              ": " + error.full_text());
    return std::nullopt;
  }
  bound_port = local.port();
  BeaconConfig config{parse_beacon_targets(target_texts), bound_port, node->options.broadcast,
                      info};
  auto [commands, commands_rx] = make_queue<BeaconCommand>();
  node->spawn(beacon_loop(std::move(*socket), std::move(config), events, std::move(commands_rx)));
  return std::move(commands);
}

}  // namespace

void start_discovery(const std::shared_ptr<Node>& node, const QueueSender<DiscoveryEvent>& events) {
  const LocalInfo info = local_info(*node);
  DiscoveryHandles handles;
  if (node->options.beacons) handles.beacon = start_beacons(node, info, events, handles.udp_port);
  if (node->options.mdns) {
    auto mdns = start_dnssd(info, events);
    if (mdns) {
      handles.mdns = std::move(*mdns);
    } else {
      node->add_startup_warning("mDNS discovery unavailable: " + mdns.error().full_text());
    }
  }
  // Stored only when both starts have been tried; an announce_identity that runs earlier finds
  // nothing and returns.
  node->discovery.with([&](std::optional<DiscoveryHandles>& d) { d = std::move(handles); });
}

void announce_identity(Node& node) {
  node.discovery.with([&](std::optional<DiscoveryHandles>& d) {
    if (!d) return;
    // Read with the discovery lock held, so that of two concurrent calls the one that sends last
    // has also read last, and older details cannot overtake newer ones.
    const LocalInfo info = local_info(node);
    if (d->mdns) d->mdns->update(info);
    // A loop that has ended drops it.
    if (d->beacon) d->beacon->send(BeaconCommand{BeaconCommand::Update{info}});
  });
}

asio::awaitable<void> stop_discovery(Node& node) {
  // Taking the handles out in one step makes a second call return at once, turns later
  // announcements into no-ops and lets the waits below run without the lock.
  std::optional<DiscoveryHandles> handles = node.discovery.with(
      [](std::optional<DiscoveryHandles>& d) { return std::exchange(d, std::nullopt); });
  if (!handles) co_return;
  if (handles->beacon) {
    auto [done, done_rx] = make_oneshot<bool>();
    // An ended loop refuses the command: then there is nothing to wait for.
    if (handles->beacon->send(BeaconCommand{BeaconCommand::Stop{std::move(done)}})) {
      // Bounded, so a loop that accepted the command but is slow to answer delays the stop by one
      // second at most.
      co_await race(done_rx.recv(), kBeaconStopWait);
    }
  }
  if (handles->mdns) {
    std::unique_ptr<MdnsService> mdns = std::move(handles->mdns);
    // Run on the blocking pool so that stopping the service does not hold up the thread that runs
    // this coroutine.
    co_await run_blocking([&] { mdns->stop(); });
  }
}

}  // namespace wf
