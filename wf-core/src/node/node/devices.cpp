/*
 * Turns the saved device records into what front ends show, and saves and announces their changes.
 * refresh_saved_device edits a record under the state lock and decides there whether a publication
 * is due. Publications pass through one pending flag on the node, so a burst of changes yields one
 * list, built when the delay ends and not when the change was made. The list itself joins two
 * sources, the sessions for who is online and the saved state for the rest.
 */
#include "node/devices.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "store/ids_and_text.h"
#include "store/lower_case.h"

namespace wf {

namespace {

constexpr std::chrono::milliseconds kPeersPublishDelay{150};

asio::awaitable<void> publish_peers_task(std::shared_ptr<Node> node) {
  co_await sleep_for(kPeersPublishDelay);
  // Cleared before the list is built: a change that comes while it is being built then schedules
  // another publication, where clearing afterwards could lose it.
  node->peers_publish_pending.store(false);
  node->publish(Event::Peers{build_peer_list(*node)});
}

// The saved record changed in a way a front end shows.
bool visible_change(const SeenPeer& before, const SeenPeer& after) {
  return before.name != after.name || before.tech != after.tech || before.host != after.host ||
         before.port != after.port || before.kind != after.kind;
}

}  // namespace

SeenPeer& seen_peer_entry(State& state, const std::string& id) {
  auto [it, inserted] = state.peers_seen.try_emplace(id);
  if (inserted) it->second.name = format_fingerprint(id);
  return it->second;
}

void refresh_saved_device(Node& node, const std::string& id, FunctionRef<void(SeenPeer&)> change) {
  const bool changed = node.state.with([&](Settings& s) {
    SeenPeer& peer = seen_peer_entry(s.state, id);
    // Copied after the entry was found or created, so a new record is compared with its defaults,
    // the fingerprint as name included.
    const SeenPeer before = peer;
    change(peer);
    return visible_change(before, peer);
  });
  // Saved whatever changed, since the change may touch fields that visible_change does not
  // compare.
  node.schedule_state_save();
  if (changed) schedule_peers_publish(node.shared_from_this());
}

std::string device_display_name(Node& node, const std::string& id) {
  return node.state.with([&](const Settings& s) {
    auto it = s.state.peers_seen.find(id);
    if (it == s.state.peers_seen.end()) return format_fingerprint(id);
    return it->second.alias.empty() ? it->second.name : it->second.alias;
  });
}

std::vector<PeerInfo> build_peer_list(Node& node) {
  // A snapshot taken before the state lock; a session that opens or ends after this point does not
  // show in this list.
  const std::set<std::string> online = node.devices.ids_with_session();
  struct Row {
    PeerInfo info;
    std::string sort_name;
  };
  std::vector<Row> rows = node.state.with([&](const Settings& s) {
    std::vector<Row> out;
    out.reserve(s.state.peers_seen.size());
    for (const auto& [id, seen] : s.state.peers_seen) {
      if (id == node.identity.device_id) continue;
      PeerInfo p;
      p.id = id;
      p.name = seen.alias.empty() ? seen.name : seen.alias;
      p.device_name = seen.name;
      p.tech = seen.tech;
      p.os = seen.os;
      p.kind = seen.kind;
      p.ver = seen.ver;
      p.host = seen.host;
      p.port = seen.port;
      p.online = online.count(id) != 0;
      p.last_seen = seen.last_seen;
      p.pinned = seen.pinned;
      p.blocked = seen.blocked;
      p.files = seen.files;
      std::string key = to_lower_full(p.name);
      out.push_back(Row{std::move(p), std::move(key)});
    }
    return out;
  });
  // The saved devices are kept in a hash map: order them by id first so
  // that equal keys come out the same way every time.
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return a.info.id < b.info.id; });
  // The first rule that differs decides: a pinned device that is offline comes before an unpinned
  // one that is online. Being stable, the sort keeps the id order for full ties, so "Desk" with id
  // a1 stays before "desk" with id b2.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.info.pinned != b.info.pinned) return a.info.pinned;
    if (a.info.blocked != b.info.blocked) return !a.info.blocked;
    if (a.info.online != b.info.online) return a.info.online;
    return a.sort_name < b.sort_name;
  });
  std::vector<PeerInfo> list;
  list.reserve(rows.size());
  for (Row& r : rows) list.push_back(std::move(r.info));
  return list;
}

std::optional<PeerInfo> find_peer(const std::vector<PeerInfo>& list, const std::string& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const PeerInfo& p) { return p.id == id; });
  if (it == list.end()) return std::nullopt;
  return *it;
}

void schedule_peers_publish(const std::shared_ptr<Node>& node) {
  // exchange gives the old value, so of several callers at once just the one that turned false
  // into true spawns the task.
  if (node->peers_publish_pending.exchange(true)) return;
  node->spawn(publish_peers_task(node));
}

}  // namespace wf
