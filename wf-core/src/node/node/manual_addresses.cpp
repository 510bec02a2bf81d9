#include "node/manual_addresses.h"

#include <set>

#include <asio/ip/tcp.hpp>

#include "async/blocking_pool.h"
#include "node/dial.h"
#include "store/ids_and_text.h"

namespace wf {

namespace {

// Entries without a port are dialled at the default port of a node.
constexpr std::uint16_t kManualDefaultPort = kDefaultTcpPort;

asio::awaitable<std::optional<asio::ip::tcp::endpoint>> resolve(Node& node,
                                                                const HostPort& target) {
  asio::error_code ec;
  const asio::ip::address_v4 literal = asio::ip::make_address_v4(target.host, ec);
  if (!ec) co_return asio::ip::tcp::endpoint(literal, target.port);
  co_return co_await run_blocking([&]() -> std::optional<asio::ip::tcp::endpoint> {
    asio::ip::tcp::resolver resolver(node.runtime.executor());
    asio::error_code lookup_error;
    auto results = resolver.resolve(target.host, std::to_string(target.port), lookup_error);
    if (lookup_error || results.empty()) return std::nullopt;
    return results.begin()->endpoint();
  });
}

// Some saved device with a session was last met at exactly this address.
bool has_session_at(Node& node, const asio::ip::tcp::endpoint& address) {
  const std::string host = address.address().to_string();
  const std::set<std::string> online = node.devices.ids_with_session();
  return node.state.with([&](const Settings& s) {
    for (const auto& [id, peer] : s.state.peers_seen) {
      if (peer.host == host && peer.port == address.port() && online.contains(id)) return true;
    }
    return false;
  });
}

}  // namespace

asio::awaitable<bool> dial_manual_addresses(std::shared_ptr<Node> node) {
  const std::vector<std::string> entries =
      node->state.with([](const Settings& s) { return s.config.manual_peers; });
  bool retry = false;
  for (const std::string& entry : entries) {
    // An entry that is not an address cannot become one without a settings
    // change, which wakes the dialer anyway.
    const std::optional<HostPort> target = parse_host_port(entry, kManualDefaultPort);
    if (!target) continue;
    const std::optional<asio::ip::tcp::endpoint> address = co_await resolve(*node, *target);
    if (!address) {
      retry = true;
      continue;
    }
    if (has_session_at(*node, *address)) continue;
    Status dialled = co_await connect_peer(*address, node, std::nullopt);
    if (!dialled) retry = true;
  }
  co_return retry;
}

asio::awaitable<void> dial_saved_addresses(std::shared_ptr<Node> node) {
  for (;;) {
    const bool retry = co_await dial_manual_addresses(node);
    // Without an unreached address only a change of the list (or the stop)
    // ends the wait: no timer runs.
    bool stopped;
    if (retry) {
      auto woken = co_await race(node->manual_wake.wait(), node->shutdown,
                                 Clock::now() + kManualRetryPeriod);
      stopped = woken.cancelled();
    } else {
      auto woken = co_await race(node->manual_wake.wait(), node->shutdown);
      stopped = woken.cancelled();
    }
    if (stopped) co_return;
  }
}

}  // namespace wf
