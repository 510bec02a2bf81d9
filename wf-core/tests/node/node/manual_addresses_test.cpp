// The dialer of the addresses typed into the settings.
#include "node/manual_addresses.h"

#include <gtest/gtest.h>

#include "node/device_settings.h"
#include "node/node_fixture.h"

namespace wf {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

void set_manual_peers(Node& node, std::vector<std::string> entries) {
  node.state.with([&](Settings& s) { s.config.manual_peers = std::move(entries); });
}

std::string loopback_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST_F(NodePair, APassDialsWhatHasNoSessionAndSaysWhetherToRetry) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    const std::string beta_id = beta_->identity.device_id;
    struct Case {
      const char* what;
      std::vector<std::string> entries;
      bool retry;
      bool session;
    };
    const Case cases[] = {
        {"no entries", {}, false, false},
        {"entries that are no addresses are skipped for good",
         {"", "  ", "beta:0", "beta:70000", "beta:4x", "beta:", ":5000", "::1", "[::1]:5000"},
         false,
         false},
        {"nothing listens there", {loopback_address(free_port())}, true, false},
        {"trimmed, and dialled at its port",
         {" " + loopback_address(beta_->tcp_port) + " "},
         false,
         true},
        {"already connected", {loopback_address(beta_->tcp_port)}, false, true},
    };
    std::uint64_t serial = 0;
    for (const Case& c : cases) {
      set_manual_peers(*alpha_, c.entries);
      EXPECT_EQ(co_await dial_manual_addresses(alpha_), c.retry) << c.what;
      EXPECT_EQ(has_session(*alpha_, beta_id), c.session) << c.what;
      if (!c.session) continue;
      // A connected address is not dialled again.
      const std::uint64_t now = alpha_->devices.session(beta_id).value().serial;
      if (serial != 0) {
        EXPECT_EQ(now, serial) << c.what;
      }
      serial = now;
    }
    co_await stop_both();
  });
}

TEST_F(NodePair, AddingAnAddressDialsItAtOnce) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    // Alpha's list was empty, so its dialer waits without a timer: only the
    // change can wake it.
    CO_ASSERT_TRUE(add_manual_peer(alpha_, loopback_address(beta_->tcp_port)).ok());
    const std::string alpha_id = alpha_->identity.device_id;
    const std::string beta_id = beta_->identity.device_id;
    // Each side registers the session when its own half of the greeting is
    // done, in either order.
    EXPECT_TRUE(co_await wait_until([&] { return has_session(*beta_, alpha_id); }));
    EXPECT_TRUE(co_await wait_until([&] { return has_session(*alpha_, beta_id); }));
    co_await stop_both();
  });
}

}  // namespace
}  // namespace wf
