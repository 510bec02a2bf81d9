#include "node/scheduler.h"

#include <array>

#include "node/dial.h"
#include "node/session.h"

namespace wf {

namespace {

asio::awaitable<void> connect_task(std::shared_ptr<Node> node, std::string id,
                                   asio::ip::tcp::endpoint address, bool dial_now) {
  if (!dial_now) {
    auto waited = co_await race(node->options.schedule_wait(kTieBreakWait), node->shutdown);
    if (waited.cancelled()) co_return;
    if (has_session(*node, id)) co_return;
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
  return std::chrono::seconds(kDelays[std::min<std::uint64_t>(attempt, kDelays.size() - 1)]);
}

bool still_discovered(const DiscoveredPeer& peer, Clock::time_point now) {
  if (peer.present) return true;
  if (!peer.seen_at) return false;
  if (*peer.seen_at >= now) return true;
  return now - *peer.seen_at < kFreshnessLimit;
}

bool is_blocked(Node& node, const std::string& id) {
  return node.state.with([&](const Settings& s) {
    auto it = s.state.peers_seen.find(id);
    return it != s.state.peers_seen.end() && it->second.blocked;
  });
}

std::optional<asio::ip::tcp::endpoint> peer_address(Node& node, const std::string& id,
                                                    Clock::time_point now) {
  auto discovered = node.discovered.with([&](const std::map<std::string, DiscoveredPeer>& table)
                                             -> std::optional<asio::ip::tcp::endpoint> {
    auto it = table.find(id);
    if (it == table.end() || !still_discovered(it->second, now) || it->second.port == 0) {
      return std::nullopt;
    }
    return asio::ip::tcp::endpoint(it->second.ip, it->second.port);
  });
  if (discovered) return discovered;
  return node.state.with([&](const Settings& s) -> std::optional<asio::ip::tcp::endpoint> {
    auto it = s.state.peers_seen.find(id);
    if (it == s.state.peers_seen.end() || it->second.port == 0) return std::nullopt;
    asio::error_code ec;
    const auto ip = asio::ip::make_address(it->second.host, ec);
    if (ec) return std::nullopt;
    return asio::ip::tcp::endpoint(ip, it->second.port);
  });
}

void start_connect(const std::shared_ptr<Node>& node, const std::string& id) {
  if (has_session(*node, id)) return;
  const bool dialling =
      node->connecting.with([&](const std::set<std::string>& keys) { return keys.count(id) != 0; });
  if (dialling) return;
  if (is_blocked(*node, id)) return;
  auto address = peer_address(*node, id);
  if (!address) return;
  const bool dial_now = !node->options.listen || node->identity.device_id < id;
  node->spawn(connect_task(node, id, *address, dial_now));
}

std::optional<std::chrono::seconds> schedule_reconnect(const std::shared_ptr<Node>& node,
                                                       const std::string& id) {
  const auto now = Clock::now();
  const bool discovered =
      node->discovered.with([&](const std::map<std::string, DiscoveredPeer>& table) {
        auto it = table.find(id);
        return it != table.end() && still_discovered(it->second, now);
      });
  if (!discovered) return std::nullopt;
  if (node->shutdown.is_cancelled()) return std::nullopt;
  const std::uint64_t attempt = node->reconnect_attempts.with(
      [&](std::map<std::string, std::uint64_t>& counts) { return counts[id]++; });
  const std::chrono::seconds delay = reconnect_delay(attempt);
  node->spawn(reconnect_task(node, id, delay));
  return delay;
}

}  // namespace wf
