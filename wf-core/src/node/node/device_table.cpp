/*
 * Holds what the node knows of each device: sightings, the live session, reconnect counts, claimed
 * dials, and the ids of messages received and sent. Each table sits behind its own lock and no
 * method holds two at once, so an answer that combines tables is not one snapshot of them. A
 * session carries a serial, which lets the end of an old one leave its successor alone. For a sent
 * message the calls are note_sent(), then end_sent_wait() once it is recorded, with take_ack()
 * falling before or after the latter.
 */
#include "node/device_table.h"

#include <algorithm>

namespace wf {

namespace {

// Appends `id` to a ring, dropping the oldest beyond `limit`.
void push_id(std::deque<std::string>& ring, const std::string& id, std::size_t limit) {
  ring.push_back(id);
  if (ring.size() > limit) ring.pop_front();
}

// Removes one occurrence of `id` from the device's ring (and the ring once
// it is empty); false when absent.
bool remove_id(std::map<std::string, std::deque<std::string>>& rings, const std::string& device,
               const std::string& id) {
  auto ring = rings.find(device);
  if (ring == rings.end()) return false;
  auto it = std::find(ring->second.begin(), ring->second.end(), id);
  if (it == ring->second.end()) return false;
  ring->second.erase(it);
  // No empty ring stays behind: knows() goes by the mere presence of the key, and note_received()
  // calls its seed again once the ring is gone.
  if (ring->second.empty()) rings.erase(ring);
  return true;
}

// A copy of the value under `key`.
template <class Map>
std::optional<typename Map::mapped_type> copy_of(const Map& map,
                                                 const typename Map::key_type& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// The value under `key`, taken out of the map.
template <class Map>
std::optional<typename Map::mapped_type> take(Map& map, const typename Map::key_type& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  typename Map::mapped_type value = std::move(it->second);
  map.erase(it);
  return value;
}

}  // namespace

bool still_discovered(const DiscoveredPeer& peer, Clock::time_point now) {
  if (peer.present) return true;
  if (!peer.seen_at) return false;
  // A sighting stamped after `now` was taken, as when another task noted it in between, counts as
  // fresh. Otherwise an age of exactly kFreshnessLimit is already too old.
  if (*peer.seen_at >= now) return true;
  return now - *peer.seen_at < kFreshnessLimit;
}

void ConnectionTasks::attach(AbortHandle reader, AbortHandle writer) {
  std::lock_guard lk(mu_);
  tasks_ = {std::move(reader), std::move(writer)};
  // close() may have run before the tasks were known; they are then aborted here. Both methods
  // take mu_, so whichever comes second sees what the first one did.
  if (closed_) {
    for (const AbortHandle& t : tasks_) t.abort();
  }
}

void ConnectionTasks::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  for (const AbortHandle& t : tasks_) t.abort();
}

bool DeviceTable::note_found(const std::string& id, const Sighting& seen, Clock::time_point now,
                             Admission admission) {
  // Only a device that must make room needs the sessions, taken before
  // (and released before) the presence lock.
  const std::set<std::string> online =
      admission == Admission::IfRoom ? ids_with_session() : std::set<std::string>();
  return discovered_.with([&](std::map<std::string, DiscoveredPeer>& table) {
    auto it = table.find(id);
    if (it == table.end()) {
      // Admission matters only for a device not yet in the table; a listed one is refreshed
      // whatever its value. With IfRoom and a full table, the newcomer takes the place of the
      // first entry, in id order, that is neither fresh nor in a session, and is turned away when
      // there is none.
      if (admission == Admission::Never) return false;
      if (admission == Admission::IfRoom && table.size() >= kMaxDiscoveredDevices) {
        auto stale = std::find_if(table.begin(), table.end(), [&](const auto& entry) {
          return !wf::still_discovered(entry.second, now) && !online.contains(entry.first);
        });
        if (stale == table.end()) return false;
        table.erase(stale);
      }
      it = table.try_emplace(id).first;
    }
    DiscoveredPeer& peer = it->second;
    peer.ip = seen.ip;
    peer.port = seen.port;
    // The two sources are kept apart: presence by mDNS lasts until it is withdrawn or the entry is
    // removed, while any other sighting ages from seen_at.
    if (seen.via_mdns) {
      peer.present = true;
    } else {
      peer.seen_at = now;
    }
    return true;
  });
}

void DeviceTable::note_gone(const std::string& id) {
  discovered_.with([&](std::map<std::string, DiscoveredPeer>& table) { table.erase(id); });
}

void DeviceTable::note_withdrawn(const std::string& id, Clock::time_point now) {
  discovered_.with([&](std::map<std::string, DiscoveredPeer>& table) {
    auto it = table.find(id);
    if (it == table.end()) return;
    it->second.present = false;
    // Kept while its beacons still make it fresh.
    if (!wf::still_discovered(it->second, now)) table.erase(it);
  });
}

std::optional<DiscoveredPeer> DeviceTable::discovered(const std::string& id) const {
  return discovered_.with(
      [&](const std::map<std::string, DiscoveredPeer>& table) { return copy_of(table, id); });
}

bool DeviceTable::still_discovered(const std::string& id, Clock::time_point now) const {
  const std::optional<DiscoveredPeer> peer = discovered(id);
  return peer && wf::still_discovered(*peer, now);
}

std::optional<asio::ip::tcp::endpoint> DeviceTable::discovered_address(
    const std::string& id, Clock::time_point now) const {
  return discovered_.with([&](const std::map<std::string, DiscoveredPeer>& table)
                              -> std::optional<asio::ip::tcp::endpoint> {
    auto it = table.find(id);
    if (it == table.end() || !wf::still_discovered(it->second, now) || it->second.port == 0) {
      return std::nullopt;
    }
    return asio::ip::tcp::endpoint(it->second.ip, it->second.port);
  });
}

std::size_t DeviceTable::discovered_count() const {
  return discovered_.with([](const std::map<std::string, DiscoveredPeer>& t) { return t.size(); });
}

OpenedSession DeviceTable::open_session(const std::string& id, Session session) {
  OpenedSession opened;
  sessions_.with([&](std::map<std::string, Session>& table) {
    // Of two sessions with one device, the one with the smaller initiator stays. On equality the
    // newer one wins, so a device that connects again replaces its old session; a greater
    // initiator changes nothing in the table.
    auto it = table.find(id);
    if (it == table.end()) {
      table.emplace(id, std::move(session));
      opened.registered = true;
    } else if (session.initiator <= it->second.initiator) {
      // Handed to the caller rather than closed here, under the lock.
      opened.replaced = std::move(it->second.connection);
      it->second = std::move(session);
      opened.registered = true;
    }
  });
  // Whichever session won, the device has one now, so its reconnect count starts over.
  reconnects_.with([&](std::map<std::string, std::uint64_t>& counts) { counts.erase(id); });
  return opened;
}

std::optional<Session> DeviceTable::end_session(const std::string& id, std::uint64_t serial) {
  return sessions_.with([&](std::map<std::string, Session>& table) -> std::optional<Session> {
    auto it = table.find(id);
    // If session 7 was replaced by session 8, the late end of 7 finds serial 8 and removes
    // nothing; without this test it would take down its successor.
    if (it == table.end() || it->second.serial != serial) return std::nullopt;
    return take(table, id);
  });
}

std::optional<Session> DeviceTable::drop_session(const std::string& id) {
  return sessions_.with([&](std::map<std::string, Session>& table) { return take(table, id); });
}

std::map<std::string, Session> DeviceTable::take_sessions() {
  return sessions_.with(
      [](std::map<std::string, Session>& table) { return std::exchange(table, {}); });
}

std::optional<Session> DeviceTable::session(const std::string& id) const {
  return sessions_.with(
      [&](const std::map<std::string, Session>& table) { return copy_of(table, id); });
}

bool DeviceTable::is_session(const std::string& id, std::uint64_t serial) const {
  return sessions_.with([&](const std::map<std::string, Session>& table) {
    auto it = table.find(id);
    return it != table.end() && it->second.serial == serial;
  });
}

std::uint64_t DeviceTable::session_serial(const std::string& id) const {
  return sessions_.with([&](const std::map<std::string, Session>& table) -> std::uint64_t {
    auto it = table.find(id);
    return it == table.end() ? 0 : it->second.serial;
  });
}

bool DeviceTable::has_session(const std::string& id) const {
  return sessions_.with(
      [&](const std::map<std::string, Session>& table) { return table.contains(id); });
}

std::set<std::string> DeviceTable::ids_with_session() const {
  return sessions_.with([](const std::map<std::string, Session>& table) {
    std::set<std::string> ids;
    for (const auto& [id, session] : table) ids.insert(id);
    return ids;
  });
}

std::optional<QueueSender<Frame>> DeviceTable::session_queue(const std::string& id) const {
  return sessions_.with(
      [&](const std::map<std::string, Session>& table) -> std::optional<QueueSender<Frame>> {
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        // A copy of the sender, used after the lock is gone; the session may end in between, so a
        // later send() can fail.
        return it->second.queue;
      });
}

void DeviceTable::send_to_every_session(const Frame& frame) const {
  sessions_.with([&](const std::map<std::string, Session>& table) {
    for (const auto& [id, session] : table) session.queue.send(frame);
  });
}

bool DeviceTable::claim_dial(const std::string& key) {
  // Testing and inserting are one step under the lock, so of two tasks that want the same key just
  // one gets true.
  return dials_.with([&](std::set<std::string>& keys) { return keys.insert(key).second; });
}

void DeviceTable::release_dial(const std::string& key) {
  dials_.with([&](std::set<std::string>& keys) { keys.erase(key); });
}

bool DeviceTable::dialling(const std::string& key) const {
  return dials_.with([&](const std::set<std::string>& keys) { return keys.contains(key); });
}

bool DeviceTable::dialling_any() const {
  return dials_.with([](const std::set<std::string>& keys) { return !keys.empty(); });
}

std::uint64_t DeviceTable::count_reconnect(const std::string& id) {
  // Gives the count before this call: 0 the first time, then 1, then 2, until open_session() or
  // forget() clears it.
  return reconnects_.with(
      [&](std::map<std::string, std::uint64_t>& counts) { return counts[id]++; });
}

std::uint64_t DeviceTable::reconnects(const std::string& id) const {
  return reconnects_.with([&](const std::map<std::string, std::uint64_t>& counts) {
    auto it = counts.find(id);
    return it == counts.end() ? std::uint64_t{0} : it->second;
  });
}

bool DeviceTable::note_received(const std::string& id, const std::string& mid,
                                FunctionRef<std::deque<std::string>()> seed) {
  // The seed is asked for outside the lock, so that it does not hold up other callers. Two tasks
  // can both find the device unknown and both seed; try_emplace() then keeps the ring that is
  // already there, and the duplicate test runs against that one.
  const bool known = received_.with([&](const IdRings& all) { return all.contains(id); });
  std::deque<std::string> first;
  if (!known) first = seed();
  return received_.with([&](IdRings& all) {
    auto [slot, created] = all.try_emplace(id, std::move(first));
    std::deque<std::string>& ring = slot->second;
    if (std::find(ring.begin(), ring.end(), mid) != ring.end()) return false;
    push_id(ring, mid, kRecentMessageIds);
    return true;
  });
}

void DeviceTable::unnote_received(const std::string& id, const std::string& mid) {
  received_.with([&](IdRings& all) { remove_id(all, id, mid); });
}

std::size_t DeviceTable::received_ids(const std::string& id) const {
  return received_.with([&](const IdRings& all) {
    auto it = all.find(id);
    return it == all.end() ? std::size_t{0} : it->second.size();
  });
}

void DeviceTable::note_sent(const std::string& id, const std::string& mid) {
  // This entry must come before the one in unacked_: an acknowledgement arriving between two
  // swapped steps would find the id there but no waiting entry, and take_ack() would give Write
  // for a message not yet recorded.
  unrecorded_.with([&](Unrecorded& waiting) { waiting[id][mid] = false; });
  unacked_.with([&](IdRings& all) { push_id(all[id], mid, kUnackedMessageIds); });
}

bool DeviceTable::end_sent_wait(const std::string& id, const std::string& mid) {
  return unrecorded_.with([&](Unrecorded& waiting) {
    auto device = waiting.find(id);
    if (device == waiting.end()) return false;
    // The flag is true when take_ack() came before the message was recorded, which tells the
    // caller of the acknowledgement now. A second call finds nothing and gives false.
    const std::optional<bool> acked = take(device->second, mid);
    if (device->second.empty()) waiting.erase(device);
    return acked.value_or(false);
  });
}

AckFate DeviceTable::take_ack(const std::string& id, const std::string& mid) {
  // Removing the id makes the first acknowledgement the only one that counts: a repeat, an id
  // never sent to this device, or one already pushed out of the ring gives Ignored.
  const bool sent = unacked_.with([&](IdRings& all) { return remove_id(all, id, mid); });
  if (!sent) return AckFate::Ignored;
  // A peer may answer before the sender has recorded the message itself.
  const bool held = unrecorded_.with([&](Unrecorded& waiting) {
    auto device = waiting.find(id);
    if (device == waiting.end()) return false;
    auto it = device->second.find(mid);
    if (it == device->second.end()) return false;
    it->second = true;
    return true;
  });
  // note_sent(), take_ack(), end_sent_wait() gives Held and then true; with the last two swapped,
  // end_sent_wait() gives false and take_ack() gives Write.
  return held ? AckFate::Held : AckFate::Write;
}

std::size_t DeviceTable::unacked_ids(const std::string& id) const {
  return unacked_.with([&](const IdRings& all) {
    auto it = all.find(id);
    return it == all.end() ? std::size_t{0} : it->second.size();
  });
}

std::size_t DeviceTable::unrecorded_ids(const std::string& id) const {
  return unrecorded_.with([&](const Unrecorded& waiting) {
    auto it = waiting.find(id);
    return it == waiting.end() ? std::size_t{0} : it->second.size();
  });
}

bool DeviceTable::forget(const std::string& id) {
  note_gone(id);
  std::optional<Session> session = drop_session(id);
  // Closed once it has left the table, outside the session lock. Claimed dials are not touched by
  // forget(); they stay until release_dial().
  if (session) session->connection->close();
  reconnects_.with([&](std::map<std::string, std::uint64_t>& counts) { counts.erase(id); });
  received_.with([&](IdRings& all) { all.erase(id); });
  unacked_.with([&](IdRings& all) { all.erase(id); });
  unrecorded_.with([&](Unrecorded& waiting) { waiting.erase(id); });
  return session.has_value();
}

bool DeviceTable::knows(const std::string& id) const {
  return discovered(id) || has_session(id) ||
         reconnects_.with([&](const auto& counts) { return counts.contains(id); }) ||
         received_.with([&](const IdRings& all) { return all.contains(id); }) ||
         unacked_.with([&](const IdRings& all) { return all.contains(id); }) ||
         unrecorded_.with([&](const Unrecorded& waiting) { return waiting.contains(id); });
}

DialClaim::DialClaim(DeviceTable& table, std::string key) : table_(table), key_(std::move(key)) {
  // False when the key is already claimed; release() then does nothing, so the other claim stays.
  // The table is held by reference and must outlive this object.
  claimed_ = table_.claim_dial(key_);
}

void DialClaim::release() {
  if (!claimed_) return;
  // Cleared first, so that a second release() cannot drop a claim made on the same key since.
  claimed_ = false;
  table_.release_dial(key_);
}

}  // namespace wf
