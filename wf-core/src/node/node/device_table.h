// What a running node knows of the other devices beside their saved
// records: where discovery last saw each one (its presence), its chat
// session, the dials in progress, the reconnects since its last session, and
// the ids of its messages: those received lately (to drop repeats) and those
// sent to it that still await their "ack" or their own history entry. None
// of it is saved; it all starts empty with the node.
//
// Forgetting a device (forget) clears everything of it here in one step:
// its presence, its session (whose connection is closed), its reconnect
// count and every message id kept for it. Only a dial under way is left; it
// ends on its own and gives its key back.
//
// Locks: presence, sessions, dials, reconnect counts, received ids, ids
// awaiting an "ack" and ids awaiting their entry each have a lock of their
// own, held only for a short section that never waits, calls out or takes
// another lock. A method that needs two tables takes them one after the
// other (sessions, then presence in note_found; sessions, then reconnect
// counts in open_session; ids awaiting an "ack", then ids awaiting their
// entry in take_ack). A caller may hold the node's state lock while it
// calls any method here (the state lock first), never the reverse.
//
// Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "async/guarded.h"
#include "async/queue.h"
#include "async/race.h"
#include "async/task.h"
#include "secure/frame.h"
#include "util/function_ref.h"

namespace wf {

// A device that is not announced by DNS-SD counts as reachable at its
// discovered address for this long after its last beacon.
inline constexpr std::chrono::seconds kFreshnessLimit{200};
// Devices kept in the presence table; a device that is not saved yet makes
// room by pushing out one that is neither fresh nor online, or is not taken.
inline constexpr std::size_t kMaxDiscoveredDevices = 256;
// Message ids remembered per device to drop repeats.
inline constexpr std::size_t kRecentMessageIds = 512;
// Ids of sent messages awaiting their "ack", remembered per device.
inline constexpr std::size_t kUnackedMessageIds = 4096;

// What discovery last reported of a device.
struct DiscoveredPeer {
  asio::ip::address ip;
  std::uint16_t port = 0;                    // 0: no usable address
  std::optional<Clock::time_point> seen_at;  // the last beacon, if any
  bool present = false;                      // its DNS-SD service is announced
};

// The entry is still discovered at `now`: announced by DNS-SD, or its last
// beacon is less than 200 s old (a beacon time in the future counts as
// fresh).
bool still_discovered(const DiscoveredPeer& peer, Clock::time_point now);

// One announcement of a device: where it came from and the port it named.
struct Sighting {
  asio::ip::address ip;
  std::uint16_t port = 0;
  bool via_mdns = false;  // a DNS-SD announcement; else a beacon
};

// Whether a sighting of a device that has no presence entry yet may make
// one: always (a saved device), when there is room or room can be made, or
// never.
enum class Admission { Always, IfRoom, Never };

// The two tasks of one chat connection, so that the connection can be
// closed from anywhere: close() aborts both (at once, or as soon as they are
// attached). Safe for concurrent use.
class ConnectionTasks {
 public:
  void attach(AbortHandle reader, AbortHandle writer);
  void close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::vector<AbortHandle> tasks_;
};

// The live chat connection of one device. A device is online exactly while
// its Session is in the table.
struct Session {
  std::string initiator;     // device id of the side that dialled
  QueueSender<Frame> queue;  // drained by the connection's writer task
  std::uint64_t serial = 0;  // tells this connection from a later one
  // Closes the connection when it stops being the device's session for a
  // reason other than its own end (replaced, blocked, gone).
  std::shared_ptr<ConnectionTasks> connection;
};

// What open_session made of a new connection.
struct OpenedSession {
  bool registered = false;  // false: it lost to the registered one
  // The connection it replaced, for the caller to close.
  std::shared_ptr<ConnectionTasks> replaced;
};

// What becomes of an "ack" that a device sent.
enum class AckFate {
  Ignored,  // not for a message sent to it, or acknowledged already
  Held,     // the message's own entry is not recorded yet: written after it
  Write,    // to be written now
};

class DeviceTable {
 public:
  DeviceTable() = default;
  DeviceTable(const DeviceTable&) = delete;
  DeviceTable& operator=(const DeviceTable&) = delete;

  // Presence.

  // Notes that `id` was announced at `now`: its address and port are
  // replaced; a DNS-SD announcement sets its presence, a beacon its time. A
  // device without an entry gets one as `admission` allows (IfRoom: while
  // the table holds fewer than kMaxDiscoveredDevices, or after dropping one
  // entry that is neither still discovered nor online). False when the
  // sighting was not taken.
  bool note_found(const std::string& id, const Sighting& seen, Clock::time_point now,
                  Admission admission = Admission::Always);
  // A beacon goodbye: the entry goes. Its session is left to the caller.
  void note_gone(const std::string& id);
  // A DNS-SD removal: the presence ends, and the entry goes unless its
  // beacons still keep it discovered at `now`.
  void note_withdrawn(const std::string& id, Clock::time_point now);
  // The entry, when there is one.
  std::optional<DiscoveredPeer> discovered(const std::string& id) const;
  // The entry exists and is still discovered at `now`.
  bool still_discovered(const std::string& id, Clock::time_point now) const;
  // The discovered address while the device is still discovered at `now`
  // and announced a port.
  std::optional<asio::ip::tcp::endpoint> discovered_address(const std::string& id,
                                                            Clock::time_point now) const;
  std::size_t discovered_count() const;

  // Sessions.

  // The serial of the next connection: 1, 2, ...
  std::uint64_t next_serial() { return serial_.fetch_add(1); }
  // Registers `session` as the device's session unless one exists whose
  // initiator sorts before the new one's (a tie or a later initiator
  // replaces it). Either way the device's reconnect count starts again.
  OpenedSession open_session(const std::string& id, Session session);
  // Removes the device's session when it is still the one of `serial`;
  // gives it back, its connection left open.
  std::optional<Session> end_session(const std::string& id, std::uint64_t serial);
  // Removes the device's session whatever its serial; gives it back, its
  // connection left open.
  std::optional<Session> drop_session(const std::string& id);
  // Empties the table; gives every session back.
  std::map<std::string, Session> take_sessions();
  // A copy of the device's session.
  std::optional<Session> session(const std::string& id) const;
  // The device's session is the one of `serial`.
  bool is_session(const std::string& id, std::uint64_t serial) const;
  // The serial of the device's session; 0 when it has none. Serials only
  // grow, so a later session of the device has a greater one.
  std::uint64_t session_serial(const std::string& id) const;
  bool has_session(const std::string& id) const;
  std::set<std::string> ids_with_session() const;
  // A sending end of the device's session queue.
  std::optional<QueueSender<Frame>> session_queue(const std::string& id) const;
  // Queues a copy of `frame` on every session; a closed queue drops its copy.
  void send_to_every_session(const Frame& frame) const;

  // Dials in progress, by key: a device id, or an address text for a dial
  // without a known device.

  // Takes the key; false when it is taken already.
  bool claim_dial(const std::string& key);
  void release_dial(const std::string& key);
  bool dialling(const std::string& key) const;
  bool dialling_any() const;

  // Reconnects.

  // Counts one more reconnect of the device; gives the count before it.
  std::uint64_t count_reconnect(const std::string& id);
  // The reconnects counted since the device's last connection.
  std::uint64_t reconnects(const std::string& id) const;

  // Messages received.

  // True when `mid` is new among the device's last kRecentMessageIds ids
  // (it is then remembered), false for a repeat. A device without ids yet
  // starts from `seed()` (oldest first), called without any lock held; ids
  // that another caller remembered meanwhile win.
  bool note_received(const std::string& id, const std::string& mid,
                     FunctionRef<std::deque<std::string>()> seed);
  // Takes `mid` out of the device's recent ids again.
  void unnote_received(const std::string& id, const std::string& mid);
  std::size_t received_ids(const std::string& id) const;

  // Messages sent.

  // A message `mid` goes to the device: it awaits its "ack" (the last
  // kUnackedMessageIds per device) and its own entry in the history.
  void note_sent(const std::string& id, const std::string& mid);
  // The message's entry is recorded, or its frame never left; true when
  // its "ack" came meanwhile (and was held back).
  bool end_sent_wait(const std::string& id, const std::string& mid);
  // What to do with an "ack" of `mid` from the device; the first one of a
  // sent message is taken, every later one ignored.
  AckFate take_ack(const std::string& id, const std::string& mid);
  // Sent messages of the device that await their "ack".
  std::size_t unacked_ids(const std::string& id) const;
  // Sent messages of the device that await their own entry.
  std::size_t unrecorded_ids(const std::string& id) const;

  // Forgetting.

  // Clears everything of the device but a dial under way (see above);
  // closes its session's connection. True when it had a session.
  bool forget(const std::string& id);
  // Something of the device that forget() clears is kept here.
  bool knows(const std::string& id) const;

 private:
  using IdRings = std::map<std::string, std::deque<std::string>>;
  // Per device: sent message id -> whether its "ack" came meanwhile.
  using Unrecorded = std::map<std::string, std::map<std::string, bool>>;

  Guarded<std::map<std::string, DiscoveredPeer>> discovered_;
  Guarded<std::map<std::string, Session>> sessions_;
  Guarded<std::set<std::string>> dials_;
  Guarded<std::map<std::string, std::uint64_t>> reconnects_;
  Guarded<IdRings> received_;  // oldest first
  Guarded<IdRings> unacked_;   // oldest first
  Guarded<Unrecorded> unrecorded_;
  std::atomic<std::uint64_t> serial_{1};
};

// A key of the dials in progress, held from a successful claim until the
// dial under it ends, also when the dialling task is aborted (its caller
// gave up): a key left behind would refuse every later dial of that device
// with "already connecting".
class DialClaim {
 public:
  DialClaim(DeviceTable& table, std::string key);
  DialClaim(const DialClaim&) = delete;
  DialClaim& operator=(const DialClaim&) = delete;
  ~DialClaim() { release(); }

  bool claimed() const { return claimed_; }
  void release();

 private:
  DeviceTable& table_;
  const std::string key_;
  bool claimed_ = false;
};

}  // namespace wf
