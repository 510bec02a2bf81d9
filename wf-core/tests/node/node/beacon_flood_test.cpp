// A node flooded on 127.0.0.1 with forged beacons, each from a made-up
// device asking for an answer: it answers at most once per second per
// source, keeps only a bounded number of the made-up devices, and still
// finds, connects to and chats with a real peer.
#include <gtest/gtest.h>

#include <random>

#include <asio/use_awaitable.hpp>

#include "discovery/beacon.h"
#include "node/beacon_fixture.h"
#include "node/peer_events.h"
#include "node/requests.h"
#include "platform/process_status.h"

namespace wf {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using asio::ip::udp;

constexpr int kForgedBeacons = 10000;

std::string forged_beacon(std::mt19937_64& random) {
  std::array<std::uint8_t, 16> bytes;
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  // Port 0: the made-up devices are recorded but never dialled.
  return write_beacon(
      LocalInfo{base32_id(bytes), "forged", "forged", "linux", "2.0.0", 0, DeviceKind::Computer},
      true, false);
}

// Counts the datagrams that reach `socket` until `stop` fires.
asio::awaitable<void> count_answers(udp::socket& socket, int& answers, CancellationToken stop) {
  std::array<char, 2048> buffer;
  for (;;) {
    auto got = co_await race(socket.async_receive(asio::buffer(buffer), asio::use_awaitable), stop);
    if (!got.has_value()) co_return;
    ++answers;
  }
}

class BeaconFlood : public NodeTest {
 protected:
  testing::TempDir target_dir_, peer_dir_;
};

TEST_F(BeaconFlood, AnswersAtMostOncePerSecondAndStaysBoundedAndResponsive) {
  const std::uint16_t target_port = free_udp_port(), peer_port = free_udp_port();
  write_beacon_config(target_dir_.path(), "target", target_port, peer_port);
  write_beacon_config(peer_dir_.path(), "peer", peer_port, target_port);
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    auto started = co_await start_node(rt, beacon_options(target_dir_.path()));
    CO_ASSERT_TRUE(started.ok());
    std::shared_ptr<Node> target = std::move(*started);
    auto events = target->subscribe();

    udp::socket flooder(rt.executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
    int answers = 0;
    CancellationToken stop_counting;
    auto counter = rt.spawn(count_answers(flooder, answers, stop_counting));
    std::mt19937_64 random(12345);
    const udp::endpoint to(asio::ip::address_v4::loopback(), target_port);
    const auto flood_started = Clock::now();
    for (int i = 0; i < kForgedBeacons; ++i) {
      const std::string datagram = forged_beacon(random);
      co_await flooder.async_send_to(asio::buffer(datagram), to, asio::use_awaitable);
      // Small pauses so that the receive buffer does not simply drop most.
      if (i % 50 == 49) co_await sleep_for(1ms);
    }
    // The answers are counted until the node has read every datagram
    // still queued for it.
    EXPECT_TRUE(co_await wait_until([&] { return testing::unread_udp_bytes(target_port) == 0; }));
    const auto flood_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - flood_started).count();
    stop_counting.cancel();
    co_await counter.join();
    RecordProperty("answers", answers);
    RecordProperty("flood_seconds", static_cast<int>(flood_seconds));
    EXPECT_GE(answers, 1);
    EXPECT_LE(answers, flood_seconds + 1) << "over " << flood_seconds << " s";

    const std::size_t discovered = target->devices.discovered_count();
    const std::size_t saved =
        target->state.with([](Settings& s) { return s.state.peers_seen.size(); });
    EXPECT_EQ(discovered, kMaxDiscoveredDevices);
    EXPECT_EQ(saved, kMaxDiscoveredDevices);

    // A real device on the same network is found and answered as ever.
    started = co_await start_node(rt, beacon_options(peer_dir_.path()));
    CO_ASSERT_TRUE(started.ok());
    std::shared_ptr<Node> peer = std::move(*started);
    const std::string target_id = target->identity.device_id, peer_id = peer->identity.device_id;
    const bool connected = co_await wait_until(
        [&] { return has_session(*peer, target_id) && has_session(*target, peer_id); }, 20s);
    EXPECT_TRUE(connected);
    Request send = Request::SendMessage{target_id, "still here?"};
    auto sent = co_await handle_request(peer, send);
    EXPECT_TRUE(sent.ok()) << error_of(sent);
    auto received =
        co_await next_event(events, is_kind<Event::Entry>([](const Event::Entry& e) {
                              return e.entry.text == std::optional<std::string>("still here?");
                            }));
    EXPECT_TRUE(received.has_value());
    co_await stop_node(peer);
    co_await stop_node(target);
  });
}

}  // namespace
}  // namespace wf
