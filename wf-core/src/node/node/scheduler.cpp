/*
 * Keeps dialling through a cycle of spawned tasks: start_connect picks an address and spawns
 * connect_task, a failed dial goes to schedule_reconnect, and reconnect_task sleeps and calls
 * start_connect again. Each round checks session, running dial, block and address afresh, so a
 * timer that is out of date ends without dialling. The cycle also ends when the device is no
 * longer discovered or the node shuts down.
 */
#include "node/scheduler.h"

#include <array>

#include "node/dial.h"

namespace wf {

namespace {

asio::awaitable<void> connect_task(std::shared_ptr<Node> node, std::string id,
                                   asio::ip::tcp::endpoint address, bool dial_now) {
  if (!dial_now) {
    auto waited = co_await race(node->options.schedule_wait(kTieBreakWait), node->shutdown);
    if (waited.cancelled()) co_return;
    // The other device may have dialled in during the wait, and a second connection would only set
    // off the tie-break.
    if (node->devices.has_session(id)) co_return;
  }
  Status connected = co_await connect_peer(address, node, id);
  if (!connected) schedule_reconnect(node, id);
}

asio::awaitable<void> reconnect_task(std::shared_ptr<Node> node, std::string id,
                                     std::chrono::seconds delay) {
  auto waited = co_await race(node->options.schedule_wait(delay), node->shutdown);
  if (waited.cancelled()) co_return;
  start_connect(node, id);
}

}  // namespace

std::chrono::seconds reconnect_delay(std::uint64_t attempt) {
  static constexpr std::array<int, 5> kDelays = {2, 5, 15, 30, 60};
  // The index is clamped to 4: attempt 0 gives 2 s, attempt 3 gives 30 s, attempt 9 still 60 s.
  return std::chrono::seconds(kDelays[std::min<std::uint64_t>(attempt, kDelays.size() - 1)]);
}

bool is_blocked(Node& node, const std::string& id) {
  return node.state.with([&](const Settings& s) {
    auto it = s.state.peers_seen.find(id);
    return it != s.state.peers_seen.end() && it->second.blocked;
  });
}

std::optional<asio::ip::tcp::endpoint> peer_address(Node& node, const std::string& id,
                                                    Clock::time_point now) {
  if (auto discovered = node.devices.discovered_address(id, now)) return discovered;
  return node.state.with([&](const Settings& s) -> std::optional<asio::ip::tcp::endpoint> {
    auto it = s.state.peers_seen.find(id);
    if (it == s.state.peers_seen.end() || it->second.port == 0) return std::nullopt;
    asio::error_code ec;
    // The error_code overload turns a saved host name into "no address" instead of an exception.
    const auto ip = asio::ip::make_address(it->second.host, ec);
    if (ec) return std::nullopt;
    return asio::ip::tcp::endpoint(ip, it->second.port);
  });
}

void start_connect(const std::shared_ptr<Node>& node, const std::string& id) {
  if (node->devices.has_session(id) || node->devices.dialling(id)) return;
  if (is_blocked(*node, id)) return;
  auto address = peer_address(*node, id);
  if (!address) return;
  // Ids compare as text: "a1" dials "b2" at once, while "b2" waits. A node that does not listen
  // cannot be dialled, so it never waits.
  const bool dial_now = !node->options.listen || node->identity.device_id < id;
  node->spawn(connect_task(node, id, *address, dial_now));
}

std::optional<std::chrono::seconds> schedule_reconnect(const std::shared_ptr<Node>& node,
                                                       const std::string& id) {
  if (!node->devices.still_discovered(id, Clock::now())) return std::nullopt;
  if (node->shutdown.is_cancelled()) return std::nullopt;
  // Counted only after both checks, so a refused call does not lengthen the next delay.
  const std::uint64_t attempt = node->devices.count_reconnect(id);
  const std::chrono::seconds delay = reconnect_delay(attempt);
  node->spawn(reconnect_task(node, id, delay));
  return delay;
}

}  // namespace wf
