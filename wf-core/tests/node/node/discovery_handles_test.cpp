// A node's discovery sources as start-up starts them, a settings change
// announces through them and a stop ends them: beacons on 127.0.0.1 only,
// each node sending its bursts to the other's UDP port (no broadcast).
#include "node/discovery_handles.h"

#include <gtest/gtest.h>

#include <asio/use_awaitable.hpp>

#include "discovery/beacon.h"
#include "node/beacon_fixture.h"
#include "node/device_settings.h"
#include "node/devices.h"
#include "scoped_env.h"

namespace wf {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using asio::ip::udp;

// Runs discovery over UDP on the loopback address, with sources that work and sources that cannot
// start. The fixture gives two nodes crossed ports, so that each hears the other's beacons; its
// test follows them from discovery to a session and on to the goodbye. The other tests use a
// single node: one listens on the port the node sends to and waits for the beacon that a rename
// causes, the other takes the node's port away and expects warnings while the node keeps running.
class BeaconPair : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    // Alpha gets (a, b) and beta (b, a): the first port is the node's own, the second the one it
    // sends to.
    const std::uint16_t a = free_udp_port(), b = free_udp_port();
    write_beacon_config(alpha_dir_.path(), "alpha", a, b);
    write_beacon_config(beta_dir_.path(), "beta", b, a);
  }

  // A node that did start is kept even if the other failed, but the result is true only when both
  // are there.
  asio::awaitable<bool> start_both(RuntimeHandle rt) {
    auto a = co_await start_node(rt, beacon_options(alpha_dir_.path()));
    auto b = co_await start_node(rt, beacon_options(beta_dir_.path()));
    if (a) alpha_ = std::move(*a);
    if (b) beta_ = std::move(*b);
    co_return alpha_&& beta_;
  }

  // Members are destroyed in reverse order, so the fixture lets go of its nodes before the
  // directories they use.
  testing::TempDir alpha_dir_, beta_dir_;
  std::shared_ptr<Node> alpha_, beta_;
};

TEST_F(BeaconPair, NodesFindEachOtherByBeaconsConnectAndSeeTheGoodbye) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    const std::string alpha_id = alpha_->identity.device_id, beta_id = beta_->identity.device_id;
    EXPECT_TRUE(alpha_->startup_warnings().empty());
    // Each node registers the connection in its own table at its own time, so both sides have to
    // be asked.
    const bool connected = co_await wait_until(
        [&] { return has_session(*alpha_, beta_id) && has_session(*beta_, alpha_id); });
    EXPECT_TRUE(connected);
    EXPECT_EQ(device_display_name(*alpha_, beta_id), "beta");
    EXPECT_TRUE(is_discovered(*beta_, alpha_id));

    co_await stop_node(alpha_);
    // Only the beacon's goodbye takes the device out of the discovered table.
    const bool gone = co_await wait_until(
        [&] { return !is_discovered(*beta_, alpha_id) && !has_session(*beta_, alpha_id); });
    EXPECT_TRUE(gone);
    co_await stop_node(beta_);
  });
}

TEST_F(OneNode, ANewNameIsAnnouncedByABeaconAtOnce) {
  // This socket plays the other device: its port goes into the node's configuration as the target,
  // so it has to be bound before the node starts.
  udp::socket listener(runtime_->handle().executor(),
                       udp::endpoint(asio::ip::address_v4::loopback(), 0));
  write_beacon_config(dir_.path(), "here", free_udp_port(), listener.local_endpoint().port());
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt, beacon_options(dir_.path()));
    CO_ASSERT_TRUE(node_);
    ConfigPatch patch;
    patch.display_name = "renamed";
    CO_ASSERT_TRUE(apply_settings_change(node_, patch).ok());
    // The scheduled bursts ask for an answer; the announcement does not.
    std::optional<Beacon> announced;
    // One deadline covers all the receives, so a steady run of scheduled bursts cannot prolong the
    // wait.
    const auto deadline = Clock::now() + 5s;
    while (!announced && Clock::now() < deadline) {
      std::array<char, 2048> buffer;
      auto got = co_await race(listener.async_receive(asio::buffer(buffer), asio::use_awaitable),
                               deadline);
      if (!got.has_value()) break;
      auto beacon = parse_beacon(std::string_view(buffer.data(), got.value()));
      // Datagrams that do not parse and beacons with hi set are passed over, and the loop waits
      // for the next one.
      if (beacon && !beacon->hi) announced = *beacon;
    }
    CO_ASSERT_TRUE(announced.has_value());
    EXPECT_EQ(announced->name, "renamed");
    EXPECT_EQ(announced->id, node_->identity.device_id);
    co_await stop();
  });
}

TEST_F(OneNode, UnavailableSourcesAreWarningsAndTheNodeRunsOn) {
  // Our own socket on the configured port, without address reuse: the
  // node's bind fails. And no D-Bus, so no DNS-SD daemon can answer.
  asio::io_context io;
  udp::socket taken(io, udp::v4());
  // The system picks the port, and the socket stays bound until the test ends, so the node cannot
  // get it at any point of its start.
  taken.bind(udp::endpoint(asio::ip::address_v4::any(), 0));
  const std::uint16_t port = taken.local_endpoint().port();
  write_beacon_config(dir_.path(), "here", port, port);
  testing::ScopedEnv env;
  env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir_.path() + "/no-bus");
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    NodeOptions options = beacon_options(dir_.path());
    options.mdns = true;
    co_await start(rt, options);
    CO_ASSERT_TRUE(node_);
    // Both sources were asked for and both fail, the beacon's warning coming first.
    CO_ASSERT_EQ(node_->startup_warnings().size(), 2u);
    EXPECT_EQ(node_->startup_warnings()[0], "UDP discovery unavailable on port " +
                                                std::to_string(port) +
                                                ": Address already in use (os error 98)");
    EXPECT_TRUE(node_->startup_warnings()[1].starts_with(
        "mDNS discovery unavailable: DNSServiceRegister failed (dns_sd error -"))
        << node_->startup_warnings()[1];
    // The handles themselves must exist while both sources in them are empty, which tells a start
    // without sources from discovery that was not set up.
    const bool no_handles = node_->discovery.with(
        [](std::optional<DiscoveryHandles>& d) { return d && !d->beacon && !d->mdns; });
    EXPECT_TRUE(no_handles);
    co_await stop();
  });
}

}  // namespace
}  // namespace wf
