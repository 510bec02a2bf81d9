// A fault run: while two service programs chat, a third party opens 1,000
// connections to one of them and sends garbage (random bytes, handshakes
// that stall, length prefixes of messages that never come). Every message
// must still be delivered and stored exactly once, and the attacked
// program's memory must stay bounded.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "node/loopback_socket.h"
#include "node/node_fixture.h"
#include "platform/process_status.h"
#include "platform/unique_fd.h"
#include "run_program.h"
#include "service_programs.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

using testing::call;
using testing::connect_when_ready;
using testing::RunningProgram;
using testing::status_kib;
using testing::TempDir;
using testing_support::reply_as;

// Opens `total` connections to 127.0.0.1:`port`, up to `batch` at once, each
// of one of four kinds in turn, held open until its batch is done.
void garbage_storm(std::uint16_t port, int total, int batch, std::atomic<bool>& done) {
  std::mt19937 random(12345);
  std::vector<std::uint8_t> noise(4096);
  for (int start = 0; start < total; start += batch) {
    std::vector<platform::UniqueFd> open;
    for (int i = start; i < std::min(total, start + batch); ++i) {
      const int fd = testing_support::connect_loopback(port);
      if (fd < 0) continue;
      open.emplace_back(fd);
      for (auto& b : noise) b = std::uint8_t(random());
      switch (i % 4) {
        case 0:  // random bytes where the handshake belongs
          (void)::send(fd, noise.data(), noise.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          break;
        case 1:  // a connection that never says anything
          break;
        case 2: {  // the longest message announced, a few bytes of it sent
          const std::uint8_t partial[] = {0xff, 0xff, 1, 2, 3};
          (void)::send(fd, partial, sizeof partial, MSG_NOSIGNAL | MSG_DONTWAIT);
          break;
        }
        case 3: {  // a first handshake message cut short
          const std::uint8_t start_of_e[] = {0x00, 0x20, 9, 9, 9, 9};
          (void)::send(fd, start_of_e, sizeof start_of_e, MSG_NOSIGNAL | MSG_DONTWAIT);
          break;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    open.clear();
  }
  done = true;
}

TEST(GarbageConnections, ChatGoesOnAndMemoryStaysBounded) {
  TempDir alpha_dir, beta_dir;
  testing_support::write_config(alpha_dir.path(), "alpha", testing_support::free_port());
  testing_support::write_config(beta_dir.path(), "beta", testing_support::free_port());
  RunningProgram alpha = testing::start_service(alpha_dir.path());
  RunningProgram beta = testing::start_service(beta_dir.path());
  ASSERT_TRUE(alpha.started() && beta.started());

  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime.ok());
  std::optional<IpcConnection> a, b;
  std::atomic<bool> storm_done = false;
  std::jthread storm;  // joined on every path
  long peak_kib = 0;
  constexpr int kMessages = 200;
  std::map<std::string, std::string> sent_by;  // message id -> sending side
  runtime.value()->block_on([&]() -> asio::awaitable<void> {
    RuntimeHandle rt = runtime.value()->handle();
    a = co_await connect_when_ready(rt, alpha_dir.path());
    b = co_await connect_when_ready(rt, beta_dir.path());
    if (!a || !b) co_return;
    std::optional<PeerInfo> peer = co_await testing::add_by_link(*a, *b, "beta");
    if (!peer) co_return;
    const std::string alpha_id = a->snapshot.device_id, beta_id = b->snapshot.device_id;

    storm = std::jthread(garbage_storm, b->snapshot.tcp_port, 1000, 100, std::ref(storm_done));
    for (int i = 0; i < kMessages; ++i) {
      const bool from_alpha = i % 2 == 0;
      IpcConnection& from = from_alpha ? *a : *b;
      Request send =
          Request::SendMessage{from_alpha ? beta_id : alpha_id, "message " + std::to_string(i)};
      auto reply = co_await call(from.client, send);
      const auto* entry = reply_as<Reply::Entry>(reply);
      if (entry == nullptr) {
        ADD_FAILURE() << "message " << i << ": " << testing_support::error_of(reply);
        co_return;
      }
      sent_by[entry->entry.mid] = from_alpha ? "alpha" : "beta";
      peak_kib = std::max(peak_kib, status_kib(beta.pid(), "VmRSS"));
    }
    // The storm's own count ends it; the memory is sampled meanwhile.
    const bool storm_over = co_await testing::wait_until(
        [&] {
          peak_kib = std::max(peak_kib, status_kib(beta.pid(), "VmRSS"));
          return storm_done.load();
        },
        5 * testing::kPatience);
    CO_ASSERT_TRUE(storm_over);

    // Every message arrives once and is acknowledged, whatever the storm
    // did; acknowledgements may still be on their way, so look again for
    // a while before counting one as lost.
    std::map<std::string, int> stored;
    std::map<std::string, bool> delivered;
    auto all_stored_and_acknowledged = [&]() -> asio::awaitable<bool> {
      stored.clear();
      delivered.clear();
      for (const bool alpha_side : {true, false}) {
        IpcConnection& side = alpha_side ? *a : *b;
        Request history = Request::History{alpha_side ? beta_id : alpha_id, 10 * kMessages};
        auto reply = co_await call(side.client, history);
        const auto* h = reply_as<Reply::History>(reply);
        if (h == nullptr) continue;
        for (const ChatEntry& e : h->entries) {
          const bool outgoing = sent_by[e.mid] == (alpha_side ? "alpha" : "beta");
          if (outgoing) {
            delivered[e.mid] = e.delivered;
          } else {
            ++stored[e.mid];
          }
        }
      }
      bool all = stored.size() == sent_by.size();
      for (const auto& [mid, ok] : delivered) all = all && ok;
      co_return all;
    };
    co_await testing::wait_until(all_stored_and_acknowledged, testing::kPatience,
                                 std::chrono::milliseconds(50));
    EXPECT_EQ(stored.size(), sent_by.size());
    for (const auto& [mid, count] : stored) EXPECT_EQ(count, 1) << mid;
    for (const auto& [mid, ok] : delivered) EXPECT_TRUE(ok) << mid << " not acknowledged";
  }());
  if (storm.joinable()) storm.join();

  // A node that kept what the garbage connections sent, or a task per
  // connection that never ended, would grow far past this.
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, 256 * 1024) << "peak resident memory " << peak_kib << " KiB";
  const long after_kib = status_kib(beta.pid(), "VmRSS");
  EXPECT_LT(after_kib, 256 * 1024);
}

}  // namespace
}  // namespace wf
