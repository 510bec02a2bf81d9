#include "node/peer_events.h"

#include "node/devices.h"
#include "node/scheduler.h"
#include "node/session.h"
#include "store/ids_and_text.h"

namespace wf {

namespace {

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
  const Admission admission = saved                             ? Admission::Always
                              : saved_count >= kMaxSavedDevices ? Admission::Never
                                                                : Admission::IfRoom;
  if (!node->devices.note_found(id, Sighting{found.ip, found.info.port, found.via_mdns}, now,
                                admission)) {
    return;
  }
  // Saved in any case: last_seen has moved.
  refresh_saved_device(*node, id,
                       [&](SeenPeer& peer) { take_announcement(peer, found.info, found.ip); });
  start_connect(node, id);
}

void apply_bye(const std::shared_ptr<Node>& node, const std::string& id) {
  node->devices.note_gone(id);
  // With its discovered entry gone, the end of that connection arms no
  // reconnection.
  if (drop_session(*node, id)) schedule_peers_publish(node);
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
    node->devices.note_withdrawn(std::get<DiscoveryEvent::Removed>(event.kind).id, now);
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
