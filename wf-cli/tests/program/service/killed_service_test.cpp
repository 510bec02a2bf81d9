// Acknowledged means stored, end to end: the service program is killed with
// SIGKILL ten times while a peer floods it with chat messages. Like any
// sender, the peer sends again, on its next connection, every message it saw
// no "ack" for; some of those were stored before the kill, some were not.
// Afterwards every message is stored exactly once.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "node/node_fixture.h"
#include "node/raw_peer.h"
#include "run_program.h"
#include "service_programs.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
using testing::RunningProgram;
using testing::TempDir;
using testing_support::RawPeer;

constexpr int kKills = 10;
// Messages the peer keeps unacknowledged at once, so that a kill always
// finds some on their way, some stored but not yet acknowledged.
constexpr std::size_t kWindow = 16;

// The peer's side of the flood across connections.
struct Flood {
  std::vector<std::string> unacked;  // sent, no "ack" seen, in sending order
  std::set<std::string> acked;
  int next = 0;

  void take_ack(const std::string& mid) {
    std::erase(unacked, mid);
    acked.insert(mid);
  }
};

// One connection's worth: sends again what no ack came for, then new
// messages (none when `until_acked`), and kills `service` once `kill_after`
// acks came on this connection. With `until_acked`, ends when every message
// sent is acknowledged. False when the connection ended otherwise.
asio::awaitable<bool> flood_once(RawPeer& peer, Flood& flood, int kill_after, int pid,
                                 bool until_acked) {
  std::vector<std::string> again = flood.unacked;
  std::set<std::string> in_flight;
  int acks = 0;
  for (;;) {
    while (in_flight.size() < kWindow && (!again.empty() || !until_acked)) {
      std::string mid;
      if (!again.empty()) {
        mid = again.front();
        again.erase(again.begin());
      } else {
        mid = "flood-" + std::to_string(flood.next++);
        flood.unacked.push_back(mid);
      }
      in_flight.insert(mid);
      Frame msg = frame::Msg{mid, "text of " + mid, 1};
      if (!co_await peer.send(std::move(msg))) co_return false;
    }
    if (in_flight.empty()) co_return true;
    auto frame = co_await peer.next();
    if (!frame) co_return false;
    const auto* ack = std::get_if<frame::Ack>(&*frame);
    if (ack == nullptr || in_flight.erase(ack->mid) == 0) continue;
    flood.take_ack(ack->mid);
    if (++acks == kill_after && !until_acked) {
      ::kill(pid, SIGKILL);
      co_return false;
    }
  }
}

asio::awaitable<bool> greet_when_ready(RuntimeHandle rt, RawPeer& peer, std::uint16_t port) {
  const asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), port);
  co_return co_await testing::wait_until([&] { return peer.greet(rt, to); });
}

TEST(KilledService, EveryAcknowledgedMessageIsStoredOnce) {
  TempDir dir;
  const std::uint16_t port = testing_support::free_port();
  testing_support::write_config(dir.path(), "target", port);
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime.ok());
  RuntimeHandle rt = runtime.value()->handle();
  RawPeer peer;
  Flood flood;

  for (int round = 0; round < kKills; ++round) {
    RunningProgram service = testing::start_service(dir.path());
    ASSERT_TRUE(service.started());
    const bool killed = runtime.value()->block_on([&]() -> asio::awaitable<bool> {
      if (!co_await greet_when_ready(rt, peer, port)) co_return false;
      const bool ended = co_await flood_once(peer, flood, 10 + 5 * round, service.pid(), false);
      peer.close();
      co_return !ended;
    }());
    ASSERT_TRUE(killed) << "round " << round;
    const testing::ProgramRun run = service.wait();
    ASSERT_EQ(run.signal, SIGKILL) << run.err;
  }

  RunningProgram service = testing::start_service(dir.path());
  ASSERT_TRUE(service.started());
  std::map<std::string, int> stored;  // mid -> entries
  runtime.value()->block_on([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await greet_when_ready(rt, peer, port));
    CO_ASSERT_TRUE(co_await flood_once(peer, flood, 0, service.pid(), true));
    peer.close();
    auto client = co_await testing::connect_when_ready(rt, dir.path());
    CO_ASSERT_TRUE(client.has_value());
    Request history = Request::History{peer.id(), 100000};
    auto reply = co_await testing::call(client->client, history);
    const auto* h = testing_support::reply_as<Reply::History>(reply);
    CO_ASSERT_TRUE(h != nullptr);
    for (const ChatEntry& e : h->entries) ++stored[e.mid];
  }());

  EXPECT_TRUE(flood.unacked.empty());
  EXPECT_GT(flood.acked.size(), std::size_t(kKills) * kWindow);
  EXPECT_EQ(stored.size(), flood.acked.size());
  for (const std::string& mid : flood.acked) EXPECT_EQ(stored[mid], 1) << mid;
}

}  // namespace
}  // namespace wf
