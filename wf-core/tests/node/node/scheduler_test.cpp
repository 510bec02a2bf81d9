// Connection scheduling: where a device is dialled, and when it is tried
// again.
#include "node/scheduler.h"

#include <gtest/gtest.h>

#include "node/dial.h"
#include "node/node_fixture.h"
#include "node/peer_events.h"

namespace wf {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Being present is enough whatever the beacon's age; otherwise the last beacon must be less than
// 200 s old.
TEST(StillDiscovered, FreshWhilePresentOrBeaconedWithin200Seconds) {
  // An hour past the clock's zero point, so that subtracting the ages below does not give times
  // before it.
  const Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  struct Case {
    const char* what;
    bool present;
    std::optional<Clock::duration> beacon_age;
    bool expected;
  };
  // The limit itself is excluded: 199.999 s is still fresh and 200 s is not. An age of -30 s puts
  // the beacon at now + 30 s, which counts as fresh.
  const Case cases[] = {
      {"announced by DNS-SD", true, std::nullopt, true},
      {"announced, old beacon", true, 500s, true},
      {"neither", false, std::nullopt, false},
      {"beacon just now", false, 0s, true},
      {"beacon 150 s ago", false, 150s, true},
      {"beacon 199.999 s ago", false, 199999ms, true},
      {"beacon 200 s ago", false, 200s, false},
      {"beacon 250 s ago", false, 250s, false},
      {"beacon in the future", false, -30s, true},
  };
  for (const Case& c : cases) {
    DiscoveredPeer peer;
    peer.present = c.present;
    if (c.beacon_age) peer.seen_at = now - *c.beacon_age;
    EXPECT_EQ(still_discovered(peer, now), c.expected) << c.what;
  }
}

// The argument is the number of earlier tries, so 0 gives the first delay. From 4 on the delay
// stays at 60 s, and UINT64_MAX must reach that same value rather than index past the steps.
TEST(ReconnectDelay, GrowsToAMinute) {
  const std::chrono::seconds expected[] = {2s, 5s, 15s, 30s, 60s, 60s, 60s};
  for (std::uint64_t n = 0; n < std::size(expected); ++n)
    EXPECT_EQ(reconnect_delay(n), expected[n]);
  EXPECT_EQ(reconnect_delay(UINT64_MAX), 60s);
}

TEST_F(OneNode, PeerAddressPrefersAFreshDiscoveredAddress) {
  const auto v4 = [](const char* ip, std::uint16_t port) {
    return asio::ip::tcp::endpoint(asio::ip::make_address(ip), port);
  };
  struct Case {
    const char* what;
    std::optional<DiscoveredPeer> discovered;
    std::optional<SeenPeer> saved;
    std::optional<asio::ip::tcp::endpoint> expected;
  };
  const Clock::time_point now = Clock::now();
  auto beacon = [&](Clock::duration age, std::uint16_t port = 4000) {
    DiscoveredPeer p;
    p.ip = asio::ip::make_address("127.0.0.9");
    p.port = port;
    p.seen_at = now - age;
    return p;
  };
  // A beacon 1000 s old is stale by itself; only the present flag lets this address win over the
  // saved one.
  DiscoveredPeer announced = beacon(1000s);
  announced.present = true;
  const Case cases[] = {
      {"present", announced, saved_device("d", "127.0.0.1", 5000), v4("127.0.0.9", 4000)},
      {"beacon 150 s ago", beacon(150s), saved_device("d", "127.0.0.1", 5000),
       v4("127.0.0.9", 4000)},
      {"beacon 250 s ago", beacon(250s), saved_device("d", "127.0.0.1", 5000),
       v4("127.0.0.1", 5000)},
      {"discovered port 0", beacon(1s, 0), saved_device("d", "127.0.0.1", 5000),
       v4("127.0.0.1", 5000)},
      {"saved IPv6", std::nullopt, saved_device("d", "::1", 5000), v4("::1", 5000)},
      {"saved host name", std::nullopt, saved_device("d", "desk.local", 5000), std::nullopt},
      {"saved address with trailing text", std::nullopt, saved_device("d", "127.0.0.1x", 5000),
       std::nullopt},
      {"empty host", std::nullopt, saved_device("d", "", 5000), std::nullopt},
      {"saved port 0", std::nullopt, saved_device("d", "127.0.0.1", 0), std::nullopt},
      {"stale and not saved", beacon(250s), std::nullopt, std::nullopt},
      {"unknown", std::nullopt, std::nullopt, std::nullopt},
  };
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    const std::string id = test_device_id(1);
    for (const Case& c : cases) {
      // Clears what the previous row left behind, so a row without a discovered device really
      // starts with none.
      node_->devices.note_gone(id);
      if (c.discovered) {
        // The state is built through note_found, as the node would do it: once as a beacon at its
        // own time, then, if present, once more with the flag true. The check after it makes sure
        // the second call kept the older beacon time, or the row would not test what it says.
        const Sighting seen{c.discovered->ip, c.discovered->port, false};
        if (c.discovered->seen_at) node_->devices.note_found(id, seen, *c.discovered->seen_at);
        if (c.discovered->present)
          node_->devices.note_found(id, Sighting{seen.ip, seen.port, true}, now);
        const std::optional<DiscoveredPeer> made = node_->devices.discovered(id);
        CO_ASSERT_TRUE(made && made->seen_at == c.discovered->seen_at &&
                       made->present == c.discovered->present);
      }
      node_->state.with([&](Settings& s) {
        s.state.peers_seen.erase(id);
        if (c.saved) s.state.peers_seen[id] = *c.saved;
      });
      EXPECT_EQ(peer_address(*node_, id, now), c.expected) << c.what;
    }
    co_await stop();
  });
}

// Freshness alone decides whether a reconnect is armed: the sightings here carry no address, and
// still the third one is accepted.
TEST_F(OneNode, ReconnectsOnlyWhileDiscoveredWithGrowingDelays) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    const std::string id = test_device_id(1);
    EXPECT_EQ(schedule_reconnect(node_, id), std::nullopt);  // never discovered

    node_->devices.note_found(id, Sighting{}, Clock::now() - 250s);
    EXPECT_EQ(schedule_reconnect(node_, id), std::nullopt);  // its beacon is too old

    node_->devices.note_found(id, Sighting{}, Clock::now() - 150s);
    std::vector<std::chrono::seconds> delays;
    // No session comes up between the calls, so the delay moves one step further with each.
    for (int i = 0; i < 6; ++i) {
      auto delay = schedule_reconnect(node_, id);
      CO_ASSERT_TRUE(delay.has_value());
      delays.push_back(*delay);
    }
    EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{2s, 5s, 15s, 30s, 60s, 60s}));
    // Only the six accepted calls are counted; the two refused ones above left the counter alone.
    EXPECT_EQ(node_->devices.reconnects(id), 6u);

    // Nothing is armed once the node stops; the pending delays end with it.
    co_await stop();
    EXPECT_EQ(schedule_reconnect(node_, id), std::nullopt);
  });
}

// What `of` announces, as a beacon from 127.0.0.1 would carry it.
DiscoveryEvent beacon_of(Node& of) {
  // The last field is false because a beacon does not mark the device as present.
  return DiscoveryEvent{
      DiscoveryEvent::Found{local_info(of), asio::ip::make_address("127.0.0.1"), false}};
}

TEST_F(NodePair, ASessionResetsTheReconnectDelay) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    const std::string id = second()->identity.device_id;
    // Marked present, so the discovery cannot go stale and the delays depend on the number of
    // tries alone.
    first()->devices.note_found(id, Sighting{{}, 0, true}, Clock::now());
    EXPECT_EQ(schedule_reconnect(first(), id), 2s);
    EXPECT_EQ(schedule_reconnect(first(), id), 5s);
    EXPECT_EQ(schedule_reconnect(first(), id), 15s);
    CO_ASSERT_TRUE((co_await connect_peer(loopback(*second()), first(), id)).ok());
    // The three earlier tries would have led to 30 s; the session took the count back to 0, hence
    // 2 s.
    EXPECT_EQ(schedule_reconnect(first(), id), 2s);
    co_await stop_both();
  });
}

using Delays = std::vector<Clock::duration>;

// Two nodes whose schedule waits last until the test ends them.
class HeldPair : public NodePair {
 protected:
  asio::awaitable<bool> start(RuntimeHandle rt) {
    // Both nodes get their waits from the same object, so asked() lists the delays of the two
    // together. A test that expects an exact list must know which node asks.
    co_return co_await start_both(rt, [&](NodeOptions& o) { o.schedule_wait = waits.stand_in(); });
  }
  std::string first_id() const { return first()->identity.device_id; }
  std::string second_id() const { return second()->identity.device_id; }

  HeldWaits waits;
};

// A dial that fails is tried again after 2 s, then 5 s, 15 s, ...: each
// next dial waits for its delay, and only for it.
TEST_F(HeldPair, FailedDialsAreRetriedOnTheSchedule) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start(rt));
    // A device announced at a port where nothing listens; its id sorts
    // last, so it is dialled at once.
    const std::string id = last_device_id();
    LocalInfo gone{id, "gone", "gone", "linux", "1", free_port(), DeviceKind::Computer};
    // Fed in directly, as if a beacon had come, so the test does not depend on network discovery.
    apply_discovery_event(
        first(),
        DiscoveryEvent{DiscoveryEvent::Found{gone, asio::ip::make_address("127.0.0.1"), false}},
        Clock::now());
    // A failed dial arms one reconnect, so the reconnect counter also counts the failures.
    auto failed_dials = [&] { return first()->devices.reconnects(id); };
    EXPECT_TRUE(co_await wait_until([&] { return failed_dials() == 1; }));
    EXPECT_TRUE(co_await wait_until([&] { return waits.asked() == Delays{2s}; }));
    // First round: one dial has failed and 2 s is pending, and size - 1 = 1 confirms that nothing
    // more was dialled. Ending the wait brings the second failure, which asks for 5 s. The next
    // round goes from 2 failures to 3 in the same way.
    for (const Delays& next : {Delays{2s, 5s}, Delays{2s, 5s, 15s}}) {
      // Nothing is dialled while the delay lasts...
      co_await sleep_for(50ms);
      EXPECT_EQ(failed_dials(), next.size() - 1);
      // ...and the dial comes once it is over.
      waits.end_one();
      EXPECT_TRUE(co_await wait_until([&] { return waits.asked() == next; }));
      EXPECT_EQ(failed_dials(), next.size());
    }
    co_await stop_both();
  });
}

// When both devices learn of each other at once, the one whose id sorts
// second waits 3 s for the other to dial, and dials itself only when no
// session came meanwhile.
TEST_F(HeldPair, TheDeviceWithTheGreaterIdDialsAfterItsWait) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start(rt));
    // Only the greater id hears of the other.
    apply_discovery_event(second(), beacon_of(*first()), Clock::now());
    EXPECT_TRUE(co_await wait_until([&] { return waits.asked() == Delays{3s}; }));
    // Leaves time for a dial made too early to show up as a session on either side.
    co_await sleep_for(50ms);
    EXPECT_FALSE(has_session(*second(), first_id()));
    EXPECT_FALSE(has_session(*first(), second_id()));

    waits.end_one();
    EXPECT_TRUE(co_await wait_until([&] { return has_session(*second(), first_id()); }));
    EXPECT_TRUE(co_await wait_until([&] { return has_session(*first(), second_id()); }));
    // The initiator proves which side dialled, since a session looks the same from both ends
    // otherwise.
    EXPECT_EQ(second()->devices.session(first_id()).value().initiator, second_id());
    // The successful dial asked for no further wait.
    EXPECT_EQ(waits.asked(), Delays{3s});
    co_await stop_both();
  });
}

// Both devices hear of each other here, so the smaller id connects during the other's 3 s wait,
// and that wait must then end without a second dial.
TEST_F(HeldPair, TheDeviceWithTheGreaterIdDoesNotDialWhenTheOtherDid) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start(rt));
    apply_discovery_event(second(), beacon_of(*first()), Clock::now());
    apply_discovery_event(first(), beacon_of(*second()), Clock::now());
    // The smaller id dials at once, while the other is still waiting.
    EXPECT_TRUE(co_await wait_until([&] { return has_session(*second(), first_id()); }));
    EXPECT_TRUE(co_await wait_until([&] { return waits.asked() == Delays{3s}; }));
    // The serial tells one session from another. Comparing it before and after reveals a session
    // that was replaced, which has_session alone would miss.
    const auto serial = [&] { return second()->devices.session(first_id()).value().serial; };
    const std::uint64_t dialled_by_first = serial();
    EXPECT_EQ(second()->devices.session(first_id()).value().initiator, first_id());

    waits.end_one();
    // There is no event for a dial that does not happen, so the test gives it 100 ms to appear
    // before checking that the session is the same and that nothing is being dialled.
    co_await sleep_for(100ms);
    EXPECT_TRUE(has_session(*second(), first_id()));
    EXPECT_EQ(serial(), dialled_by_first);
    EXPECT_FALSE(second()->devices.dialling_any());
    co_await stop_both();
  });
}

}  // namespace
}  // namespace wf
