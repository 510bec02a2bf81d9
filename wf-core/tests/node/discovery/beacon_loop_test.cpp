/*
 * Checks the beacon loop at two levels: target parsing, burst addresses and timing are called
 * directly as functions, while the loop itself runs as a task on loopback against a UDP peer
 * socket. In the socket tests start() comes first, since it fills the peer, the queue ends and the
 * task handle that the other helpers use. What the peer sends enters the loop and comes out as
 * events; the loop's bursts and answers arrive back at the peer. Commands go in through a second
 * queue, and closing that queue ends the loop too.
 */
#include "discovery/beacon_loop.h"

#include <gtest/gtest.h>

#include <set>

#include <asio/use_awaitable.hpp>

#include "async/race.h"
#include "async/runtime.h"
#include "discovery/beacon.h"
#include "node/node_fixture.h"

namespace wf {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

udp::endpoint ep(const char* address, std::uint16_t port) {
  return udp::endpoint(asio::ip::make_address(address), port);
}

TEST(BeaconTargets, ParsesSocketAddressLiteralsOnly) {
  struct Case {
    std::string text;
    std::optional<udp::endpoint> expected;
  };
  // A nullopt means the text must be refused. IPv6 needs brackets, so "::1:47820" fails, and its
  // zone must be a number: "%3" passes, "%eth0" does not. Port 0 is allowed, while 65536 is one
  // past the 16-bit range. Host names are refused, not looked up.
  const std::vector<Case> cases = {
      {"10.0.0.5:47820", ep("10.0.0.5", 47820)},
      {"127.0.0.1:0", ep("127.0.0.1", 0)},
      {"[::1]:47820", ep("::1", 47820)},
      {"[fe80::1%3]:9", udp::endpoint(asio::ip::make_address_v6("fe80::1%3"), 9)},
      {"[fe80::1%eth0]:9", std::nullopt},
      {"10.0.0.5", std::nullopt},
      {"10.0.0.5:", std::nullopt},
      {"10.0.0.5:65536", std::nullopt},
      {"10.0.0.5:-1", std::nullopt},
      {"host.local:47820", std::nullopt},
      {"::1:47820", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]47820", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_socket_address(c.text), c.expected) << c.text;
  // A target that does not parse is left out and the others are kept in their order.
  EXPECT_EQ(parse_beacon_targets({"nope", "10.0.0.5:1", "[::1]:2"}),
            (std::vector<udp::endpoint>{ep("10.0.0.5", 1), ep("::1", 2)}));
}

TEST(BeaconTargets, ABurstGoesToEachTargetOnceInAddressOrder) {
  auto broadcasting = [](const char* name, std::array<std::uint8_t, 4> ip,
                         std::optional<std::array<std::uint8_t, 4>> broadcast) {
    // Without a broadcast address, as for utun3 below, an interface adds no target of its own.
    NetInterface i;
    i.name = name;
    Ipv4InterfaceAddress a;
    a.ip = ip;
    a.broadcast = broadcast;
    i.address = a;
    return i;
  };
  const std::vector<NetInterface> interfaces = {
      broadcasting("lo", {127, 0, 0, 1}, std::array<std::uint8_t, 4>{127, 255, 255, 255}),
      broadcasting("en0", {10, 0, 0, 7}, std::array<std::uint8_t, 4>{10, 0, 0, 255}),
      broadcasting("utun3", {10, 8, 0, 2}, std::nullopt),
      NetInterface{"en0", Ipv6InterfaceAddress{}},
  };
  BeaconConfig config;
  config.udp_port = 47820;
  config.targets = {ep("::1", 5), ep("10.0.0.5", 47820), ep("10.0.0.5", 47820), ep("10.0.0.5", 1)};

  config.broadcast = true;
  EXPECT_EQ(
      burst_targets(config, interfaces),
      (std::vector<udp::endpoint>{ep("10.0.0.5", 1), ep("10.0.0.5", 47820), ep("10.0.0.255", 47820),
                                  ep("255.255.255.255", 47820), ep("::1", 5)}));
  // With broadcasting off the interfaces no longer matter and only the configured targets remain,
  // still sorted and without duplicates.
  config.broadcast = false;
  EXPECT_EQ(burst_targets(config, interfaces),
            (std::vector<udp::endpoint>{ep("10.0.0.5", 1), ep("10.0.0.5", 47820), ep("::1", 5)}));
  config.targets.clear();
  EXPECT_TRUE(burst_targets(config, interfaces).empty());
}

TEST(BeaconSchedule, AnswersAreAskedForAtZeroOneAndThreeSecondsThenEveryMinuteOrSo) {
  // The first argument is the number of the burst just sent, the second the jitter. Waits of 1000
  // and 2000 ms put the first bursts at 0, 1 and 3 s and ignore the jitter; from burst 2 on it is
  // added to 60000 ms, so 4999 gives 64999.
  EXPECT_EQ(burst_interval(0, 4999ms), 1000ms);
  EXPECT_EQ(burst_interval(1, 4999ms), 2000ms);
  EXPECT_EQ(burst_interval(2, 0ms), 60000ms);
  EXPECT_EQ(burst_interval(7, 4999ms), 64999ms);
  std::set<long> seen;
  for (int i = 0; i < 20000; ++i) {
    const auto j = draw_jitter().count();
    ASSERT_GE(j, 0);
    ASSERT_LT(j, 5000);
    // Dividing by 500 sorts the draws into buckets 0 to 9 (4999 / 500 = 9). With 20000 draws
    // spread over the range, an empty bucket by chance is practically impossible.
    seen.insert(j / 500);
  }
  EXPECT_EQ(seen.size(), 10u);  // every tenth of the range is drawn
}

const std::string kOwnId = "zzzzzzzzzzzzzzzzzzzzzzzzzy";
// Must have the form of a device id and differ from kOwnId, or the loop would drop the peer's
// beacons.
const std::string kPeerId = "abcdefghijklmnopqrstuvwxya";

// Only id and name vary, so a test can rebuild the exact datagram it expects with write_beacon and
// compare whole texts.
LocalInfo info_of(const std::string& id, const std::string& name) {
  return LocalInfo{id, name, "t", "linux", "2.0.0", 4000, DeviceKind::Computer};
}

// A beacon loop on 127.0.0.1 and a peer socket beside it.
class BeaconLoopTest : public testing_support::NodeTest {
 protected:
  // The socket and the task belong to the runtime: they go before it.
  void TearDown() override {
    loop_.reset();
    peer_.reset();
    NodeTest::TearDown();
  }

  // Starts the loop; `peer_is_target`: its bursts go to the peer socket.
  void start(RuntimeHandle rt, bool peer_is_target) {
    // Port 0 lets the system choose a free port. The peer is bound before the config is filled
    // because its endpoint may become the burst target.
    peer_.emplace(rt.executor(), ep("127.0.0.1", 0));
    udp::socket socket(rt.executor(), ep("127.0.0.1", 0));
    socket.non_blocking(true);
    // Read before the socket is moved into the loop, after which the test could no longer ask it.
    loop_address_ = socket.local_endpoint();
    BeaconConfig config;
    if (peer_is_target) config.targets = {peer_->local_endpoint()};
    config.udp_port = loop_address_.port();
    config.info = info_of(kOwnId, "own");
    // The test keeps the receiving end of the events and the sending end of the commands; the
    // opposite ends move into the loop. So the loop's end closes the event queue, and resetting
    // commands_ closes the command queue.
    auto [events, events_rx] = make_queue<DiscoveryEvent>();
    auto [commands, commands_rx] = make_queue<BeaconCommand>();
    events_.emplace(std::move(events_rx));
    commands_.emplace(std::move(commands));
    loop_.emplace(rt.spawn(beacon_loop(std::move(socket), std::move(config), std::move(events),
                                       std::move(commands_rx))));
  }

  // Sends from the peer socket, so the loop sees the peer's address as the source and its answers
  // reach receive(). The datagram is held by reference and must live until the await ends.
  asio::awaitable<void> send(const std::string& datagram) {
    co_await peer_->async_send_to(asio::buffer(datagram), loop_address_, asio::use_awaitable);
  }

  // The next datagram the peer receives within `timeout`.
  asio::awaitable<std::optional<std::string>> receive(Clock::duration timeout = 5s) {
    std::array<char, 4096> buffer;
    udp::endpoint from;
    auto got = co_await race(
        peer_->async_receive_from(asio::buffer(buffer), from, asio::use_awaitable), timeout);
    // Silence is a normal result here: tests use nullopt to show that nothing was sent within the
    // timeout.
    if (!got.has_value()) co_return std::nullopt;
    co_return std::string(buffer.data(), got.value());
  }

  // A nullopt has two meanings: the timeout passed, or the queue was closed with nothing left in
  // it. A test that needs the second must join the loop first.
  asio::awaitable<std::optional<DiscoveryEvent>> next_event(Clock::duration timeout = 5s) {
    auto got = co_await race(events_->recv(), timeout);
    if (!got.finished()) co_return std::nullopt;
    co_return std::move(got.value());
  }

  // Optional because a socket needs the runtime's executor, which exists only inside a test;
  // start() fills it and TearDown() empties it.
  std::optional<udp::socket> peer_;
  udp::endpoint loop_address_;
  std::optional<QueueReceiver<DiscoveryEvent>> events_;
  std::optional<QueueSender<BeaconCommand>> commands_;
  std::optional<TaskHandle<void>> loop_;
};

TEST_F(BeaconLoopTest, AnnouncesAtOnceAndAgainASecondLaterAskingForAnAnswer) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    start(rt, true);
    const auto started = Clock::now();
    for (int burst = 0; burst < 2; ++burst) {
      auto datagram = co_await receive();
      // The ASSERT macros contain a plain return, which a coroutine does not allow, so a failed
      // check is an EXPECT followed by co_return.
      EXPECT_TRUE(datagram.has_value());
      if (!datagram) co_return;
      EXPECT_EQ(*datagram, write_beacon(info_of(kOwnId, "own"), true, false));
    }
    // The bursts are 1 s apart, but the first may leave before `started` is read, so the bound
    // allows 100 ms less.
    EXPECT_GE(Clock::now() - started, 900ms);
  });
}

TEST_F(BeaconLoopTest, ReportsBeaconsAndAnswersAHiOncePerSecondPerSource) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    start(rt, false);  // bursts go nowhere: what the peer gets are answers
    const std::string hi = write_beacon(info_of(kPeerId, "peer"), true, false);
    for (int i = 0; i < 5; ++i) co_await send(hi);
    // The answer limit does not touch reporting: five beacons from one source give five Found
    // events, though only one is answered.
    for (int i = 0; i < 5; ++i) {
      auto event = co_await next_event();
      EXPECT_TRUE(event.has_value());
      if (!event) co_return;
      const auto* found = std::get_if<DiscoveryEvent::Found>(&event->kind);
      EXPECT_TRUE(found != nullptr);
      if (found == nullptr) co_return;
      EXPECT_EQ(found->info, info_of(kPeerId, "peer"));
      EXPECT_EQ(found->ip, asio::ip::make_address("127.0.0.1"));
      EXPECT_FALSE(found->via_mdns);
    }
    auto answer = co_await receive();
    // The answer has no "hi" flag; if it asked for an answer itself, two devices would keep
    // replying to each other.
    EXPECT_EQ(answer, write_beacon(info_of(kOwnId, "own"), false, false));
    auto more = co_await receive(300ms);
    EXPECT_EQ(more, std::nullopt);  // the other four are not answered
  });
}

TEST_F(BeaconLoopTest, IgnoresWhatIsNotABeaconOfAnotherDevice) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    start(rt, false);
    LocalInfo long_name = info_of(kPeerId, std::string(3000, 'n'));
    // These are, in order: the loop's own id, an id too long, an empty id, a beacon cut at the
    // read limit, text that is not JSON, and version 3. Most of them ask for an answer, so the
    // silence checked at the end covers them as well.
    const std::vector<std::string> ignored = {
        write_beacon(info_of(kOwnId, "echo"), true, false),
        write_beacon(info_of(std::string(65, 'a'), "long id"), true, false),
        write_beacon(info_of("", "empty id"), true, false),
        write_beacon(long_name, true, false),  // cut at 2048 bytes
        "not json",
        R"({"wf":3,"id":"abcdefghijklmnopqrstuvwxya","name":"","tech":"","os":"","dev":"phone","port":1,"ver":""})",
    };
    for (const std::string& d : ignored) co_await send(d);
    // A beacon that fills the read limit exactly still counts.
    LocalInfo fits = info_of(kPeerId, "");
    // Measures the beacon with an empty name and fills the rest with 'n', one byte each and never
    // escaped. Were the empty form 150 bytes long, 2048 - 150 = 1898 letters would bring it to the
    // limit exactly.
    fits.name = std::string(kMaxBeaconBytes - write_beacon(fits, false, true).size(), 'n');
    co_await send(write_beacon(fits, false, true));
    // Events arrive in order, so a Bye as the first one also shows that the ignored datagrams
    // produced none.
    auto event = co_await next_event();
    EXPECT_TRUE(event && std::holds_alternative<DiscoveryEvent::Bye>(event->kind));
    // A goodbye asking for an answer gets none.
    co_await send(write_beacon(info_of(kPeerId, "peer"), true, true));
    event = co_await next_event();
    EXPECT_TRUE(event && std::holds_alternative<DiscoveryEvent::Bye>(event->kind));
    auto answer = co_await receive(300ms);
    EXPECT_EQ(answer, std::nullopt);
  });
}

TEST_F(BeaconLoopTest, UpdateAnnouncesAtOnceAndStopSaysGoodbyeBeforeAnswering) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    start(rt, true);
    // Takes the burst that still carries the old name, so that it cannot be mistaken for the
    // announcement below.
    co_await receive();  // the first scheduled burst
    BeaconCommand update{BeaconCommand::Update{info_of(kOwnId, "renamed")}};
    commands_->send(std::move(update));
    // A scheduled burst (asking for an answer) may come between.
    std::optional<std::string> announced;
    // Skips bursts with "hi" and stops at the first datagram without it. A timeout also ends the
    // loop, and the comparison below then fails instead of the test hanging.
    do {
      announced = co_await receive();
    } while (announced && announced->find("\"hi\":true") != std::string::npos);
    EXPECT_EQ(announced, write_beacon(info_of(kOwnId, "renamed"), false, false));

    // The sending half travels inside the Stop command, and the loop reports through it that it
    // has stopped.
    auto [done, done_rx] = make_oneshot<bool>();
    BeaconCommand stop{BeaconCommand::Stop{std::move(done)}};
    commands_->send(std::move(stop));
    // The burst at 1 s may come first; the goodbye follows.
    std::optional<std::string> datagram;
    do {
      datagram = co_await receive();
    } while (datagram && *datagram == write_beacon(info_of(kOwnId, "renamed"), true, false));
    EXPECT_EQ(datagram, write_beacon(info_of(kOwnId, "renamed"), false, true));
    auto answered = co_await done_rx.recv();
    EXPECT_EQ(answered, true);
    // Joining first makes sure the loop has let go of its event sender, so the nullopt below comes
    // from a closed queue rather than a timeout.
    co_await loop_->join();
    // The loop's end closed the beacon source's queue.
    auto after = co_await next_event();
    EXPECT_FALSE(after.has_value());
  });
}

TEST_F(BeaconLoopTest, EndsWithoutGoodbyeWhenTheCommandQueueCloses) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    start(rt, true);
    co_await receive();
    // Dropping the sender closes the command queue, which ends the loop as Stop does but without a
    // goodbye.
    commands_.reset();
    co_await loop_->join();
    // The loop has ended, so the peer can only hold datagrams sent earlier. They are drained until
    // 200 ms pass in silence, and none may be a goodbye.
    for (;;) {
      auto datagram = co_await receive(200ms);
      if (!datagram) break;
      EXPECT_EQ(datagram->find("\"bye\""), std::string::npos);
    }
  });
}

}  // namespace
}  // namespace wf
