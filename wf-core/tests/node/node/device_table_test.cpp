#include "node/device_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "wait_until.h"

namespace wf {
namespace {

using namespace std::chrono_literals;

const std::string kDevice = "device";
const std::string kOther = "other";

const auto no_seed = [] { return std::deque<std::string>(); };

Session session_of(const std::string& initiator, std::uint64_t serial,
                   std::shared_ptr<ConnectionTasks> connection = nullptr) {
  auto [sender, receiver] = make_queue<Frame>();
  if (!connection) connection = std::make_shared<ConnectionTasks>();
  return Session{initiator, sender, serial, std::move(connection)};
}

// One piece of what the table keeps of a device: how to make it, and
// whether it is still there, asked of the piece itself.
struct Piece {
  const char* name;
  std::function<void(DeviceTable&, const std::string&)> make;
  std::function<bool(const DeviceTable&, const std::string&)> held;
};

std::vector<Piece> pieces() {
  return {
      {"presence",
       [](DeviceTable& t, const std::string& id) {
         t.note_found(id, Sighting{asio::ip::make_address("127.0.0.2"), 4000, true}, Clock::now());
       },
       [](const DeviceTable& t, const std::string& id) { return t.discovered(id).has_value(); }},
      {"session",
       [](DeviceTable& t, const std::string& id) { t.open_session(id, session_of(id, 1)); },
       [](const DeviceTable& t, const std::string& id) { return t.has_session(id); }},
      {"reconnect count", [](DeviceTable& t, const std::string& id) { t.count_reconnect(id); },
       [](const DeviceTable& t, const std::string& id) { return t.reconnects(id) != 0; }},
      {"received message ids",
       [](DeviceTable& t, const std::string& id) { t.note_received(id, "m1", no_seed); },
       [](const DeviceTable& t, const std::string& id) { return t.received_ids(id) != 0; }},
      {"sent message awaiting its ack and its entry",
       [](DeviceTable& t, const std::string& id) { t.note_sent(id, "s1"); },
       [](const DeviceTable& t, const std::string& id) {
         return t.unacked_ids(id) != 0 || t.unrecorded_ids(id) != 0;
       }},
      {"sent message awaiting its entry, its ack come",
       [](DeviceTable& t, const std::string& id) {
         t.note_sent(id, "s2");
         t.take_ack(id, "s2");
       },
       [](const DeviceTable& t, const std::string& id) { return t.unrecorded_ids(id) != 0; }},
  };
}

// Forgetting a device leaves nothing of it behind, piece by piece, and
// touches nothing of another device.
TEST(DeviceTable, ForgettingADeviceClearsEveryPieceOfIt) {
  for (const Piece& p : pieces()) {
    DeviceTable table;
    p.make(table, kDevice);
    p.make(table, kOther);
    ASSERT_TRUE(p.held(table, kDevice)) << p.name;
    EXPECT_TRUE(table.knows(kDevice)) << p.name;

    table.forget(kDevice);
    EXPECT_FALSE(p.held(table, kDevice)) << p.name;
    EXPECT_FALSE(table.knows(kDevice)) << p.name;
    EXPECT_TRUE(p.held(table, kOther)) << p.name;
    EXPECT_TRUE(table.knows(kOther)) << p.name;
  }

  // All at once, as a device that was in touch for a while has them.
  DeviceTable table;
  for (const Piece& p : pieces()) p.make(table, kDevice);
  EXPECT_TRUE(table.forget(kDevice));  // it had a session
  for (const Piece& p : pieces()) EXPECT_FALSE(p.held(table, kDevice)) << p.name;
  EXPECT_FALSE(table.knows(kDevice));
  EXPECT_FALSE(table.forget(kDevice));
}

// A forgotten device's connection is closed; a dial under way keeps its key
// until it ends.
TEST(DeviceTable, ForgettingClosesTheSessionButLeavesADialUnderWay) {
  auto runtime = Runtime::create(1);
  ASSERT_TRUE(runtime.ok());
  RuntimeHandle rt = (*runtime)->handle();
  auto idle = []() -> asio::awaitable<void> { co_await sleep_for(1h); };
  TaskHandle<void> reader = rt.spawn(idle());
  TaskHandle<void> writer = rt.spawn(idle());
  // Aborted after the forget: on the runtime's one thread, aborts are
  // carried out in the order they were asked for, so this task ends after
  // the connection's tasks once they were aborted, and its end tells at
  // once whether they were.
  TaskHandle<void> witness = rt.spawn(idle());
  auto connection = std::make_shared<ConnectionTasks>();
  connection->attach(reader.abort_handle(), writer.abort_handle());

  DeviceTable table;
  ASSERT_TRUE(table.open_session(kDevice, session_of(kDevice, 1, connection)).registered);
  ASSERT_TRUE(table.claim_dial(kDevice));
  EXPECT_TRUE(table.forget(kDevice));
  EXPECT_TRUE(table.dialling(kDevice));
  witness.abort();
  const bool witnessed = (*runtime)->block_on([&]() -> asio::awaitable<bool> {
    auto joined = co_await race(witness.join(), testing::kPatience);
    co_return joined.finished();
  }());
  ASSERT_TRUE(witnessed);
  EXPECT_TRUE(reader.is_finished());
  EXPECT_TRUE(writer.is_finished());
}

// Of two connections of one device, the one whose initiator sorts first
// stays registered; a new connection of the same initiator replaces the
// old one. Either way the device's reconnects count from 0 again.
TEST(DeviceTable, SessionsKeepTheConnectionOfTheFirstInitiator) {
  struct Case {
    const char* name;
    std::string registered, arriving;
    bool replaces;
  };
  const Case cases[] = {
      {"a later initiator loses", "a", "b", false},
      {"an earlier initiator replaces", "b", "a", true},
      {"the same initiator replaces", "a", "a", true},
      {"a shorter initiator sorts first", "ab", "a", true},
  };
  for (const Case& c : cases) {
    DeviceTable table;
    auto first = std::make_shared<ConnectionTasks>();
    ASSERT_TRUE(table.open_session(kDevice, session_of(c.registered, 1, first)).registered);
    table.count_reconnect(kDevice);
    const OpenedSession opened = table.open_session(kDevice, session_of(c.arriving, 2));
    EXPECT_EQ(opened.registered, c.replaces) << c.name;
    EXPECT_EQ(opened.replaced, c.replaces ? first : nullptr) << c.name;
    EXPECT_EQ(table.session(kDevice).value().serial, c.replaces ? 2u : 1u) << c.name;
    EXPECT_EQ(table.reconnects(kDevice), 0u) << c.name;
  }

  // Only the current connection's end removes the session.
  DeviceTable table;
  table.open_session(kDevice, session_of("a", 1));
  table.open_session(kDevice, session_of("a", 2));
  EXPECT_FALSE(table.end_session(kDevice, 1));
  EXPECT_TRUE(table.is_session(kDevice, 2));
  EXPECT_TRUE(table.end_session(kDevice, 2));
  EXPECT_FALSE(table.has_session(kDevice));
  EXPECT_EQ(table.next_serial(), 1u);
  EXPECT_EQ(table.next_serial(), 2u);
}

// A repeated message id is noted once among the last 512 of its device;
// the ring starts from the seed, which is asked for only once.
TEST(DeviceTable, ReceivedIdsDropRepeatsAmongTheLast512) {
  DeviceTable table;
  int seeded = 0;
  auto seed = [&] {
    ++seeded;
    return std::deque<std::string>{"old"};
  };
  EXPECT_FALSE(table.note_received(kDevice, "old", seed));
  EXPECT_TRUE(table.note_received(kDevice, "m0", seed));
  EXPECT_FALSE(table.note_received(kDevice, "m0", seed));
  EXPECT_TRUE(table.note_received(kOther, "m0", no_seed));  // another device's ids are its own
  EXPECT_EQ(seeded, 1);
  for (std::size_t i = 1; i < kRecentMessageIds; ++i) {
    EXPECT_TRUE(table.note_received(kDevice, "m" + std::to_string(i), seed));
  }
  EXPECT_EQ(table.received_ids(kDevice), kRecentMessageIds);
  EXPECT_FALSE(table.note_received(kDevice, "m0", seed));
  EXPECT_TRUE(table.note_received(kDevice, "new", seed));  // "m0" drops out
  EXPECT_TRUE(table.note_received(kDevice, "m0", seed));
  table.unnote_received(kDevice, "m0");
  EXPECT_TRUE(table.note_received(kDevice, "m0", seed));
}

// An "ack" counts once, for a message sent to that device; one that comes
// before the message's entry is recorded is held for the end of the wait.
TEST(DeviceTable, AnAckCountsOnceAndWaitsForItsEntry) {
  DeviceTable table;
  table.note_sent(kDevice, "m");
  EXPECT_EQ(table.take_ack(kOther, "m"), AckFate::Ignored);
  EXPECT_EQ(table.take_ack(kDevice, "m"), AckFate::Held);
  EXPECT_EQ(table.take_ack(kDevice, "m"), AckFate::Ignored);
  EXPECT_TRUE(table.end_sent_wait(kDevice, "m"));
  EXPECT_FALSE(table.end_sent_wait(kDevice, "m"));

  table.note_sent(kDevice, "n");
  EXPECT_FALSE(table.end_sent_wait(kDevice, "n"));  // recorded before its ack
  EXPECT_EQ(table.take_ack(kDevice, "n"), AckFate::Write);
  EXPECT_FALSE(table.knows(kDevice));
}

// A device not saved yet gets a presence entry only while there is room, or
// room is made from an entry neither fresh nor online.
TEST(DeviceTable, PresenceOfNewDevicesIsBounded) {
  const Clock::time_point now = Clock::now();
  const Sighting beacon{asio::ip::make_address("127.0.0.2"), 4000, false};
  DeviceTable table;
  for (std::size_t i = 0; i < kMaxDiscoveredDevices; ++i) {
    ASSERT_TRUE(table.note_found("d" + std::to_string(i), beacon, now, Admission::IfRoom));
  }
  EXPECT_FALSE(table.note_found("new", beacon, now, Admission::IfRoom));
  EXPECT_FALSE(table.note_found("new", beacon, now, Admission::Never));
  EXPECT_TRUE(table.note_found("d0", beacon, now, Admission::Never));  // known: updated
  EXPECT_TRUE(table.note_found("saved", beacon, now, Admission::Always));

  // d1 went stale, but it is online: d2 makes room.
  table.note_found("d1", beacon, now - kFreshnessLimit, Admission::Never);
  table.note_found("d2", beacon, now - kFreshnessLimit, Admission::Never);
  table.open_session("d1", session_of("d1", 1));
  EXPECT_TRUE(table.note_found("new", beacon, now, Admission::IfRoom));
  EXPECT_TRUE(table.discovered("d1").has_value());
  EXPECT_FALSE(table.discovered("d2").has_value());
  EXPECT_EQ(table.discovered_count(), kMaxDiscoveredDevices + 1);
}

// A DNS-SD removal keeps an entry that a recent beacon keeps fresh; a
// goodbye removes it whatever.
TEST(DeviceTable, WithdrawnAndGoneDevices) {
  const Clock::time_point now = Clock::now();
  const asio::ip::address ip = asio::ip::make_address("127.0.0.2");
  DeviceTable table;
  table.note_found("fresh", Sighting{ip, 4000, false}, now - 100s);
  table.note_found("fresh", Sighting{ip, 4000, true}, now);
  table.note_found("stale", Sighting{ip, 4000, false}, now - 250s);
  table.note_found("stale", Sighting{ip, 4000, true}, now);
  table.note_found("mdns", Sighting{ip, 0, true}, now);
  for (const char* id : {"fresh", "stale", "mdns"}) table.note_withdrawn(id, now);
  EXPECT_TRUE(table.still_discovered("fresh", now));
  EXPECT_EQ(table.discovered_address("fresh", now), asio::ip::tcp::endpoint(ip, 4000));
  EXPECT_FALSE(table.discovered("fresh").value().present);
  EXPECT_FALSE(table.discovered("stale").has_value());
  EXPECT_FALSE(table.discovered("mdns").has_value());
  table.note_gone("fresh");
  EXPECT_EQ(table.discovered_count(), 0u);
}

}  // namespace
}  // namespace wf
