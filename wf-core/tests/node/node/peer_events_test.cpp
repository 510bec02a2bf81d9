// The discovered-device table fed by discovery events.
#include "node/peer_events.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "node/devices.h"
#include "node/node_fixture.h"
#include "node/scheduler.h"

namespace wf {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// A device announced at a port of 0: it is recorded but never dialled.
LocalInfo announcement(const std::string& id, std::string name, std::uint16_t port = 0) {
  return LocalInfo{id, std::move(name), "tech", "linux", "1.0", port, DeviceKind::Phone};
}

// The default is a beacon sighting; `via_mdns` makes it one from DNS-SD. `ip` must be a valid
// address, since make_address throws on other text.
DiscoveryEvent found(LocalInfo info, bool via_mdns = false, const char* ip = "127.0.0.7") {
  return DiscoveryEvent{
      DiscoveryEvent::Found{std::move(info), asio::ip::make_address(ip), via_mdns}};
}

std::optional<DiscoveredPeer> discovered(Node& node, const std::string& id) {
  return node.devices.discovered(id);
}

std::optional<SeenPeer> saved(Node& node, const std::string& id) {
  // The record is copied out, so the caller holds no reference into the settings after the call.
  // The return type is spelled out because the two returns have different types.
  return node.state.with([&](Settings& s) -> std::optional<SeenPeer> {
    auto it = s.state.peers_seen.find(id);
    if (it == s.state.peers_seen.end()) return std::nullopt;
    return it->second;
  });
}

TEST_F(OneNode, FoundDeviceIsRecordedInBothTables) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    const std::string id = test_device_id(1);
    const Clock::time_point now = Clock::now();
    // Longer than the 48 characters that are kept, so the checks below also cover the shortening
    // of the name.
    const std::string sixty(60, 'n');
    apply_discovery_event(node_, found(announcement(id, sixty)), now);

    auto entry = discovered(*node_, id);
    CO_ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->ip, asio::ip::make_address("127.0.0.7"));
    EXPECT_EQ(entry->port, 0);
    EXPECT_EQ(entry->seen_at, now);
    // A beacon sets `seen_at` only; `present` stands for DNS-SD presence.
    EXPECT_FALSE(entry->present);
    auto record = saved(*node_, id);
    CO_ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->name, std::string(48, 'n'));
    EXPECT_EQ(record->tech, "tech");
    EXPECT_EQ(record->os, "linux");
    EXPECT_EQ(record->ver, "1.0");
    EXPECT_EQ(record->kind, DeviceKind::Phone);
    EXPECT_EQ(record->host, "127.0.0.7");
    EXPECT_EQ(record->port, 0);
    EXPECT_GT(record->last_seen, 0);
    // The first sighting always shows: its name was the fingerprint.
    auto peers = co_await next_event(*events_, is_kind<Event::Peers>());
    CO_ASSERT_TRUE(peers.has_value());
    CO_ASSERT_EQ(std::get<Event::Peers>(peers->kind).peers.size(), 1u);
    EXPECT_EQ(std::get<Event::Peers>(peers->kind).peers[0].name, std::string(48, 'n'));
    EXPECT_TRUE(node_->state_save_pending());

    // Only the system and version moved: saved, but nothing to show.
    LocalInfo newer = announcement(id, sixty);
    newer.os = "macos";
    newer.ver = "2.0";
    apply_discovery_event(node_, found(newer), now);
    // Meaningful only because the Peers event was awaited above: before that, the flag could still
    // be set by the first sighting.
    EXPECT_FALSE(node_->peers_publish_pending.load());
    EXPECT_EQ(saved(*node_, id)->os, "macos");
    EXPECT_EQ(saved(*node_, id)->ver, "2.0");
    // A new address does show.
    apply_discovery_event(node_, found(newer, false, "::1"), now);
    EXPECT_TRUE(node_->peers_publish_pending.load());
    EXPECT_EQ(saved(*node_, id)->host, "::1");
    co_await stop();
  });
}

TEST_F(OneNode, EventsAboutThisDeviceOrWithoutADeviceIdAreIgnored) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    // The node's own id, a path, an empty text, 26 characters in the wrong case, and a valid id
    // with one character too many.
    const std::string ids[] = {node_->identity.device_id, "../../etc/passwd", "",
                               std::string(26, 'A'), test_device_id(1) + "x"};
    for (const std::string& id : ids) {
      // A real port and DNS-SD presence, unlike the helpers' defaults, so that the id is the only
      // ground for ignoring the event.
      apply_discovery_event(node_, found(announcement(id, "x", 4000), true), Clock::now());
      apply_discovery_event(node_, DiscoveryEvent{DiscoveryEvent::Bye{id}}, Clock::now());
      apply_discovery_event(node_, DiscoveryEvent{DiscoveryEvent::Removed{id}}, Clock::now());
    }
    // Checked once after all the ids, since no event of any kind may leave a trace in either table
    // or set a pending flag.
    EXPECT_EQ(node_->devices.discovered_count(), 0u);
    EXPECT_TRUE(node_->state.with([](Settings& s) { return s.state.peers_seen.empty(); }));
    EXPECT_FALSE(node_->peers_publish_pending.load());
    EXPECT_FALSE(node_->state_save_pending());
    co_await stop();
  });
}

TEST_F(OneNode, RemovalEndsOnlyTheDnsSdPresence) {
  // One instant for the whole table, so the beacon ages are exact however long the test takes.
  const Clock::time_point now = Clock::now();
  struct Case {
    const char* what;
    bool via_mdns;
    std::optional<Clock::duration> beacon_age;
    bool kept;
  };
  // Removal clears the DNS-SD presence, and the entry then lives on only if its last beacon is
  // recent enough. A beacon 100 s old keeps it, as does one 199 s old, while 250 s is too old. An
  // age of -10 s puts the beacon at now + 10 s, which counts as recent.
  const Case cases[] = {
      {"found through DNS-SD only", true, std::nullopt, false},
      {"beacon 100 s ago", true, 100s, true},
      {"beacon 250 s ago", true, 250s, false},
      {"beacon in the future", false, -10s, true},
      {"beacon only, 199 s ago", false, 199s, true},
  };
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    // A new device for each case, so that no entry carries over from the case before.
    std::uint8_t n = 1;
    for (const Case& c : cases) {
      const std::string id = test_device_id(n++);
      // Applied before the DNS-SD sighting, so the checks below also show that the later sighting
      // leaves the beacon's time in place.
      if (c.beacon_age)
        apply_discovery_event(node_, found(announcement(id, "d")), now - *c.beacon_age);
      if (c.via_mdns) apply_discovery_event(node_, found(announcement(id, "d"), true), now);
      auto before = discovered(*node_, id);
      CO_ASSERT_TRUE(before.has_value());
      EXPECT_EQ(before->present, c.via_mdns) << c.what;
      // A DNS-SD sighting alone must not set a beacon time, or the first case would survive its
      // removal.
      EXPECT_EQ(before->seen_at.has_value(), c.beacon_age.has_value()) << c.what;

      apply_discovery_event(node_, DiscoveryEvent{DiscoveryEvent::Removed{id}}, now);
      auto after = discovered(*node_, id);
      EXPECT_EQ(after.has_value(), c.kept) << c.what;
      if (after) {
        EXPECT_FALSE(after->present) << c.what;
      }
      // Removal concerns the discovered table only: the saved record stays even when the entry
      // goes.
      EXPECT_TRUE(saved(*node_, id).has_value()) << c.what;
    }
    co_await stop();
  });
}

// A device heard by beacon and through DNS-SD, in either order, is one
// entry of each table and one row of the device list.
TEST_F(OneNode, ADeviceAnnouncedByBothSourcesIsListedOnce) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    const std::string beacon_first = test_device_id(1), dnssd_first = test_device_id(2);
    const Clock::time_point now = Clock::now();
    for (const std::string& id : {beacon_first, dnssd_first}) {
      const bool by_dnssd_first = id == dnssd_first;
      // Gives both orders: false then true for `beacon_first`, true then false for `dnssd_first`.
      // The sources also report different addresses, so the sightings can be joined only by id.
      for (const bool via_mdns : {by_dnssd_first, !by_dnssd_first}) {
        apply_discovery_event(
            node_, found(announcement(id, "beta"), via_mdns, via_mdns ? "127.0.0.8" : "127.0.0.7"),
            now);
      }
      auto entry = discovered(*node_, id);
      CO_ASSERT_TRUE(entry.has_value());
      // Both marks must be there at the end: neither source may erase what the other recorded.
      EXPECT_TRUE(entry->present);
      EXPECT_EQ(entry->seen_at, now);
    }
    const std::vector<PeerInfo> list = build_peer_list(*node_);
    EXPECT_EQ(list.size(), 2u);
    for (const std::string& id : {beacon_first, dnssd_first}) {
      // The size alone would also accept one device listed twice and the other missing.
      EXPECT_EQ(
          std::count_if(list.begin(), list.end(), [&](const PeerInfo& p) { return p.id == id; }),
          1);
    }
    co_await stop();
  });
}

TEST_F(OneNode, GoodbyeForgetsTheAddressAndEndsTheSession) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    const std::string quiet = test_device_id(1), talking = test_device_id(2);
    for (const std::string& id : {quiet, talking}) {
      apply_discovery_event(node_, found(announcement(id, "d"), true), Clock::now());
    }
    auto frames = fake_session(*node_, talking);
    // Let the sightings' publication go out first.
    CO_ASSERT_TRUE(co_await next_event(*events_, is_kind<Event::Peers>()));
    // The flag is awaited as well as the event; one left over from the sightings would spoil the
    // check after the first goodbye.
    CO_ASSERT_TRUE(co_await wait_until([&] { return !node_->peers_publish_pending.load(); }));
    // Taken before the goodbye, to show afterwards that the saved record is unchanged.
    const auto record = saved(*node_, quiet);

    // Without a session: the entry goes (DNS-SD presence or not), nothing
    // is published or saved about the device.
    apply_discovery_event(node_, DiscoveryEvent{DiscoveryEvent::Bye{quiet}}, Clock::now());
    EXPECT_FALSE(discovered(*node_, quiet).has_value());
    EXPECT_FALSE(node_->peers_publish_pending.load());
    EXPECT_EQ(saved(*node_, quiet), record);

    // With a session: it ends at once, without a frame, and the list follows.
    apply_discovery_event(node_, DiscoveryEvent{DiscoveryEvent::Bye{talking}}, Clock::now());
    // Nothing is awaited between the goodbye and this check, so the session must end within the
    // call itself.
    EXPECT_FALSE(has_session(*node_, talking));
    EXPECT_FALSE(discovered(*node_, talking).has_value());
    EXPECT_FALSE(co_await next_frame(frames));
    auto peers = co_await next_event(*events_, is_kind<Event::Peers>());
    CO_ASSERT_TRUE(peers.has_value());
    // `talking` had the only session set up here, so no row may be online any more.
    for (const PeerInfo& p : std::get<Event::Peers>(peers->kind).peers) EXPECT_FALSE(p.online);
    // No reconnection without a discovered entry.
    EXPECT_EQ(schedule_reconnect(node_, talking), std::nullopt);

    // The next sighting creates the entry again.
    apply_discovery_event(node_, found(announcement(talking, "d")), Clock::now());
    // A goodbye is not a lasting ban: one ordinary beacon is enough to bring the device back.
    EXPECT_TRUE(discovered(*node_, talking).has_value());
    co_await stop();
  });
}

TEST_F(OneNode, SightingsWithin150MsMakeOneDeviceList) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    // Goes through the queue and the loop, because the grouping of sightings is tested here along
    // with the way the loop ends.
    auto [sender, receiver] = make_queue<DiscoveryEvent>();
    auto loop = rt.spawn(peer_event_loop(node_, std::move(receiver)));
    // Sent without waiting in between, so that all three fall within one 150 ms window.
    for (std::uint8_t n = 1; n <= 3; ++n) {
      sender.send(found(announcement(test_device_id(n), "d" + std::to_string(n))));
    }
    auto peers = co_await next_event(*events_, is_kind<Event::Peers>());
    CO_ASSERT_TRUE(peers.has_value());
    // The first list must already hold all three; publishing at each sighting would show a single
    // device first.
    EXPECT_EQ(std::get<Event::Peers>(peers->kind).peers.size(), 3u);

    // The loop ends once no discovery source is left.
    { auto gone = std::move(sender); }
    // The time limit turns a loop that never ends into a failed check instead of a test that
    // hangs.
    auto ended = co_await race(loop.join(), 10s);
    EXPECT_TRUE(ended.finished());
    co_await stop();
  });
}

// A stream of announcements of made-up devices stores and dials only a
// bounded number of them; saved devices still get through, and an entry
// that went stale makes room for a new device.
TEST_F(OneNode, NewDevicesAreTakenOnlyWhileTheTablesHaveRoom) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    const std::string known = test_device_id(250);
    // Saved before the flood, which is what lets this device in later although the table is full.
    save_device(*node_, known, saved_device("known"));
    const Clock::time_point now = Clock::now();
    // Twice the limit, all at the same instant, so that no entry goes stale and makes room during
    // the loop.
    for (std::uint32_t i = 0; i < 2 * kMaxDiscoveredDevices; ++i) {
      apply_discovery_event(node_, found(announcement(numbered_device_id(i), "fake")), now);
    }
    const auto table_size = [&] { return node_->devices.discovered_count(); };
    const auto saved_count = [&] {
      return node_->state.with([](Settings& s) { return s.state.peers_seen.size(); });
    };
    EXPECT_EQ(table_size(), kMaxDiscoveredDevices);
    // The made-up devices that were let in are saved too, and the known one comes on top. Those
    // turned away must leave no record.
    EXPECT_EQ(saved_count(), kMaxDiscoveredDevices + 1);

    apply_discovery_event(node_, found(announcement(known, "known again")), now);
    EXPECT_TRUE(discovered(*node_, known).has_value());
    EXPECT_EQ(saved(*node_, known)->name, "known again");

    // 200 s later the made-up devices are stale: a new one replaces one.
    const std::string newcomer = test_device_id(251);
    // Only the time passed in moves forward; the test does not wait 200 s.
    apply_discovery_event(node_, found(announcement(newcomer, "new")), now + 200s);
    EXPECT_TRUE(discovered(*node_, newcomer).has_value());
    EXPECT_EQ(table_size(), kMaxDiscoveredDevices + 1);  // the known device is counted apart
    co_await stop();
  });
}

TEST_F(OneNode, NoNewDeviceIsSavedOnceTheSavedDevicesAreFull) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    // Stored directly rather than through sightings: the discovered table stays empty, so the
    // refusal below can come only from the limit on saved devices.
    for (std::uint32_t i = 0; i < kMaxSavedDevices; ++i) {
      save_device(*node_, numbered_device_id(i), saved_device("saved"));
    }
    const std::string id = test_device_id(7);
    apply_discovery_event(node_, found(announcement(id, "one too many")), Clock::now());
    // Refused by both tables together: a device that cannot be saved is not kept as discovered
    // either.
    EXPECT_FALSE(discovered(*node_, id).has_value());
    EXPECT_FALSE(saved(*node_, id).has_value());
    co_await stop();
  });
}

}  // namespace
}  // namespace wf
