// Two service programs that find each other without typed addresses, each
// in a network namespace of its own, joined by a veth pair on a private
// test subnet: by UDP beacons (broadcast on the pair), and by DNS-SD alone
// through an mDNS daemon per namespace. Nothing reaches the machine's own
// network. Skipped where namespaces cannot be made (not root).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netns.h"
#include "node/node_fixture.h"
#include "run_program.h"
#include "service_client.h"
#include "store/atomic_file.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
using testing::call;
using testing::connect_when_ready;
using testing::EnvChange;
using testing::MdnsDaemon;
using testing::next_event;
using testing::RunningProgram;
using testing::TempDir;
using testing_support::reply_as;

// A data folder for a device named `name` on the default TCP port and the
// UDP port given.
void write_service_config(const std::string& dir, const std::string& name, std::uint16_t udp_port) {
  const std::string text = "{\"display_name\":\"" + name + "\",\"technical_name\":\"" + name +
                           "\",\"udp_port\":" + std::to_string(udp_port) + "}";
  ASSERT_TRUE(write_file_atomically(dir + "/config.json", text).ok());
}

std::function<bool(const Event&)> shows(const std::string& id, bool online) {
  return [id, online](const Event& e) {
    const auto* peers = std::get_if<Event::Peers>(&e.kind);
    if (peers == nullptr) return false;
    for (const PeerInfo& p : peers->peers) {
      if (p.id == id) return p.online == online;
    }
    return false;
  };
}

struct Device {
  explicit Device(std::string n) : name(std::move(n)) {}
  std::string name;
  TempDir dir;
  std::optional<RunningProgram> program;
  std::optional<IpcConnection> connection;
};

// Both devices find each other, connect, chat; then the second quits and
// the first sees it go offline. Both programs end with their status 0.
asio::awaitable<void> find_chat_and_part(RuntimeHandle rt, Device& a, Device& b) {
  a.connection = co_await connect_when_ready(rt, a.dir.path());
  b.connection = co_await connect_when_ready(rt, b.dir.path());
  if (!a.connection || !b.connection) co_return;
  const std::string a_id = a.connection->snapshot.device_id;
  const std::string b_id = b.connection->snapshot.device_id;

  auto online = co_await next_event(a.connection->messages, shows(b_id, true), 60s);
  EXPECT_TRUE(online.has_value()) << a.name << " never saw " << b.name << " online";
  if (!online) co_return;

  Request send = Request::SendMessage{b_id, "found you without an address"};
  auto sent = co_await call(a.connection->client, send);
  EXPECT_TRUE(reply_as<Reply::Entry>(sent) != nullptr) << testing_support::error_of(sent);
  auto received = co_await next_event(b.connection->messages, [&](const Event& e) {
    const auto* entry = std::get_if<Event::Entry>(&e.kind);
    return entry != nullptr && entry->entry.conv == a_id &&
           entry->entry.text == std::optional<std::string>("found you without an address");
  });
  EXPECT_TRUE(received.has_value());

  Request quit = Request::Quit{};
  auto quitted = co_await call(b.connection->client, quit);
  EXPECT_TRUE(reply_as<Reply::Ok>(quitted) != nullptr);
  auto offline = co_await next_event(a.connection->messages, shows(b_id, false));
  EXPECT_TRUE(offline.has_value()) << a.name << " never saw " << b.name << " go";
  Request quit_a = Request::Quit{};
  co_await call(a.connection->client, quit_a);
}

class DiscoveryInNamespaces : public testing::NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped()) return;
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt.ok());
    runtime_ = std::move(*rt);
  }

  void start(Device& d, int i, std::vector<EnvChange> env) {
    env.push_back({"WOBBLEFERN_DIR", d.dir.path()});
    env.push_back({"WF_NO_DISCOVERY", std::nullopt});
    d.program.emplace(pair_->start(i, WF_SERVICE_PROGRAM, {}, env));
    ASSERT_TRUE(d.program->started());
  }

  // Runs the exchange and collects what both programs wrote.
  std::array<testing::ProgramRun, 2> run_exchange(Device& a, Device& b) {
    runtime_->block_on(find_chat_and_part(runtime_->handle(), a, b));
    a.connection.reset();
    b.connection.reset();
    return {b.program->wait(), a.program->wait()};
  }

  std::unique_ptr<Runtime> runtime_;
};

TEST_F(DiscoveryInNamespaces, BeaconsFindThePeerWhileDnsSdIsUnavailable) {
  Device alpha("alpha"), beta("beta");
  write_service_config(alpha.dir.path(), "alpha", 47820);
  write_service_config(beta.dir.path(), "beta", 47820);
  // No D-Bus to reach, so no mDNS daemon either (not even the machine's).
  const EnvChange no_bus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + alpha.dir.path() + "/no-bus"};
  start(alpha, 0, {no_bus});
  start(beta, 1, {no_bus});
  for (const testing::ProgramRun& run : run_exchange(alpha, beta)) {
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.err.find("wobblefern-service: mDNS discovery unavailable: DNSServiceRegister "
                           "failed (dns_sd error -65537)\n"),
              std::string::npos)
        << run.err;
  }
}

TEST_F(DiscoveryInNamespaces, DnsSdAloneFindsThePeer) {
  std::string why_not;
  auto mdns_alpha = MdnsDaemon::start(*pair_, 0, why_not);
  ASSERT_TRUE(mdns_alpha.has_value()) << why_not;
  auto mdns_beta = MdnsDaemon::start(*pair_, 1, why_not);
  ASSERT_TRUE(mdns_beta.has_value()) << why_not;
  Device alpha("alpha"), beta("beta");
  // Beacons run, but on two different ports: they never meet.
  write_service_config(alpha.dir.path(), "alpha", 47830);
  write_service_config(beta.dir.path(), "beta", 47831);
  start(alpha, 0, {mdns_alpha->bus_env()});
  start(beta, 1, {mdns_beta->bus_env()});
  for (const testing::ProgramRun& run : run_exchange(alpha, beta)) {
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
}  // namespace wf
