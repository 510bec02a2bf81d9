#include "node/peer_events.h"

#include "node/devices.h"
#include "node/scheduler.h"
#include "node/session.h"
#include "store/helpers.h"

namespace wf {

namespace {

// Makes room in a full discovered table by dropping one entry that is no
// longer fresh and has no session; false when there is none.
bool make_room(std::map<std::string, DiscoveredPeer>& table, const std::set<std::string>& online,
               Clock::time_point now) {
  if (table.size() < kMaxDiscoveredDevices) return true;
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (!still_discovered(it->second, now) && !online.contains(it->first)) {
      table.erase(it);
      return true;
    }
  }
  return false;
}

void apply_found(const std::shared_ptr<Node>& node, const DiscoveryEvent::Found& found,
                 Clock::time_point now) {
  const std::string& id = found.info.id;
  // Plain locals rather than a structured binding: the lambda below uses
  // them, and not every compiler can capture a binding.
  const auto known = node->state.with([&](const Settings& s) {
    return std::make_pair(s.state.peers_seen.contains(id), s.state.peers_seen.size());
  });
  const bool saved = known.first;
  const std::size_t saved_count = known.second;
  const std::set<std::string> online = saved ? std::set<std::string>() : ids_with_session(*node);
  const bool taken = node->discovered.with([&](std::map<std::string, DiscoveredPeer>& table) {
    if (!saved && !table.contains(id) &&
        (saved_count >= kMaxSavedDevices || !make_room(table, online, now))) {
      return false;
    }
    DiscoveredPeer& peer = table[id];
    peer.ip = found.ip;
    peer.port = found.info.port;
    if (found.via_mdns) {
      peer.present = true;
    } else {
      peer.seen_at = now;
    }
    return true;
  });
  if (!taken) return;
  // Saved in any case: last_seen has moved.
  refresh_saved_device(*node, id,
                       [&](SeenPeer& peer) { take_announcement(peer, found.info, found.ip); });
  start_connect(node, id);
}

void apply_bye(const std::shared_ptr<Node>& node, const std::string& id) {
  node->discovered.with([&](std::map<std::string, DiscoveredPeer>& table) { table.erase(id); });
  // With its discovered entry gone, the end of that connection arms no
  // reconnection.
  if (drop_session(*node, id)) schedule_peers_publish(node);
}

void apply_removed(Node& node, const std::string& id, Clock::time_point now) {
  node.discovered.with([&](std::map<std::string, DiscoveredPeer>& table) {
    auto it = table.find(id);
    if (it == table.end()) return;
    it->second.present = false;
    // Kept while its beacons still make it fresh.
    if (!still_discovered(it->second, now)) table.erase(it);
  });
}

const std::string& event_id(const DiscoveryEvent& event) {
  return std::visit(
      [](const auto& e) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, DiscoveryEvent::Found>) {
          return e.info.id;
        } else {
          return e.id;
        }
      },
      event.kind);
}

}  // namespace

void apply_discovery_event(const std::shared_ptr<Node>& node, DiscoveryEvent event,
                           Clock::time_point now) {
  // The id becomes a table key and a file name: only the exact form of a
  // device id is taken from the network.
  const std::string& id = event_id(event);
  if (id == node->identity.device_id || !is_device_id(id)) return;
  if (auto* found = std::get_if<DiscoveryEvent::Found>(&event.kind)) {
    apply_found(node, *found, now);
  } else if (auto* bye = std::get_if<DiscoveryEvent::Bye>(&event.kind)) {
    apply_bye(node, bye->id);
  } else {
    apply_removed(*node, std::get<DiscoveryEvent::Removed>(event.kind).id, now);
  }
}

asio::awaitable<void> peer_event_loop(std::shared_ptr<Node> node,
                                      QueueReceiver<DiscoveryEvent> events) {
  for (;;) {
    auto next = co_await race(events.recv(), node->shutdown);
    if (!next.finished() || !next.value()) break;
    apply_discovery_event(node, std::move(*next.value()), Clock::now());
  }
}

}  // namespace wf
