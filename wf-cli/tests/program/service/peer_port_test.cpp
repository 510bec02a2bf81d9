// The service program's peer port under strangers. Those who each greet it
// and then send all but the last piece of one 16 MiB frame make it hold no
// more than its frame memory (plus a margin for each connection's own
// buffers), a device's chat goes on meanwhile, and the memory goes back to
// the system within seconds once they are gone. And the service lifts its
// open-file limit, so that a desktop's usual one does not cap its
// connections.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node/node_fixture.h"
#include "node/raw_peer.h"
#include "platform/process_status.h"
#include "run_program.h"
#include "secure/channel.h"
#include "service_client.h"
#include "service_programs.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

using testing::connect_when_ready;
using testing::RunningProgram;
using testing::status_kib;
using testing::TempDir;
using testing_support::RawPeer;

constexpr int kStrangers = 20;

// Greets (counted in `greeted`) and sends all but the last piece of a
// 16 MiB frame. A greeting is given 10 s on either side, and a service
// busy with the others' pieces on a slow machine may answer later: a
// greeting that failed is made again.
asio::awaitable<void> hold_unfinished_frame(RuntimeHandle rt, asio::ip::tcp::endpoint to,
                                            std::shared_ptr<RawPeer> peer,
                                            std::atomic<int>* greeted) {
  const bool welcomed =
      co_await testing::wait_until([&] { return peer->greet(rt, to, "stranger"); });
  if (!welcomed) co_return;
  ++*greeted;
  (void)co_await peer->send_unfinished_frame(kMaxFrameSize / kPieceSize);
}

TEST(PeerPort, UnfinishedFramesStayWithinTheFrameMemoryAndGoBackOnClose) {
  TempDir dir;
  testing_support::write_config(dir.path(), "held", testing_support::free_port());
  RunningProgram service = testing::start_service(dir.path());
  ASSERT_TRUE(service.started());

  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime.ok());
  runtime.value()->block_on([&]() -> asio::awaitable<void> {
    RuntimeHandle rt = runtime.value()->handle();
    std::optional<IpcConnection> ipc = co_await connect_when_ready(rt, dir.path());
    if (!ipc) co_return;
    const asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), ipc->snapshot.tcp_port);
    RawPeer device(1);
    std::string name = "device";
    const bool device_in = co_await device.greet(rt, to, std::move(name));
    if (!device_in) {
      ADD_FAILURE() << "the device could not greet the service";
      co_return;
    }
    const long before_kib = status_kib(service.pid(), "VmRSS");
    // The peak from here on.
    std::ofstream("/proc/" + std::to_string(service.pid()) + "/clear_refs") << "5";

    std::vector<std::shared_ptr<RawPeer>> strangers;
    std::vector<TaskHandle<void>> holding;
    std::atomic<int> greeted = 0;
    for (int i = 0; i < kStrangers; ++i) {
      strangers.push_back(std::make_shared<RawPeer>(static_cast<std::uint8_t>(10 + i)));
      // Each from an address of its own, as devices are: one address may
      // greet only a few at once.
      strangers.back()->connect_from(asio::ip::make_address("127.0.0." + std::to_string(10 + i)));
      holding.push_back(rt.spawn(hold_unfinished_frame(rt, to, strangers.back(), &greeted)));
    }
    for (auto& h : holding) co_await h.join();
    EXPECT_EQ(greeted, kStrangers) << "strangers greeted within the patience";
    // What was sent may still wait in the sockets: the peak counts once
    // the service has read it all (seen twice in a row, as a byte on its
    // way between two sockets may be missed once).
    int read_all = 0;
    const bool taken_in = co_await testing::wait_until(
        [&] {
          read_all = testing::unread_tcp_bytes(to.port()) == 0 ? read_all + 1 : 0;
          return read_all == 2;
        },
        std::chrono::seconds(60));
    CO_ASSERT_TRUE(taken_in);
    // While they hold what they sent, the device chats.
    std::vector<Frame> msg = {frame::Msg{"m1", "still here", 1}};
    EXPECT_EQ(co_await device.send_then_ack(std::move(msg)), "m1");
    const long peak_kib = status_kib(service.pid(), "VmHWM");

    for (auto& s : strangers) s->close();
    // Generous patience: the memory goes back as each connection's reader
    // ends, at once on an idle machine.
    const long limit_kib = before_kib + 8 * 1024;
    bool back = true;
    if (testing::kMemoryBoundsHold) {
      back = co_await testing::wait_until(
          [&] { return status_kib(service.pid(), "VmRSS") < limit_kib; });
    }
    EXPECT_TRUE(back) << "resident memory " << status_kib(service.pid(), "VmRSS") << " KiB, "
                      << before_kib << " KiB before";

    // Each connection's reader buffer (512 KiB) and what the processing of
    // the pieces takes besides: 16 MiB.
    const long margin_kib = 16 * 1024;
    if (testing::kMemoryBoundsHold) {
      EXPECT_LT(peak_kib, before_kib + static_cast<long>(kFrameMemory / 1024) + margin_kib)
          << "peak resident memory " << peak_kib << " KiB, " << before_kib << " KiB before";
    }
    device.close();
  }());
  // Not a skip: the rest was checked, and a sanitizer report from the
  // service must still fail the test.
  if (!testing::kMemoryBoundsHold) std::cout << testing::kMemoryBoundsSkipped << "\n";
}

// The soft limit on open files of a process, as /proc shows it ("unlimited"
// or a number).
std::string open_file_limit(int pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft;
    fields >> soft;
    return soft;
  }
  return "";
}

// This process's soft limit on open files lowered for a while, as a
// desktop session sets it, and restored when it goes.
class LowFileLimit {
 public:
  explicit LowFileLimit(rlim_t soft) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0 || saved_.rlim_max <= soft) return;
    rlimit low = saved_;
    low.rlim_cur = soft;
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~LowFileLimit() {
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  LowFileLimit(const LowFileLimit&) = delete;
  LowFileLimit& operator=(const LowFileLimit&) = delete;

  bool lowered() const { return lowered_; }
  rlim_t hard() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
};

TEST(PeerPort, TheServiceLiftsItsOpenFileLimit) {
  TempDir dir;
  testing_support::write_config(dir.path(), "limits", testing_support::free_port());
  std::optional<RunningProgram> service;
  rlim_t hard = 0;
  {
    LowFileLimit low(1024);
    if (!low.lowered()) GTEST_SKIP() << "the hard limit on open files is 1024 or less";
    hard = low.hard();
    service.emplace(testing::start_service(dir.path()));
  }
  ASSERT_TRUE(service->started());
  const std::string wanted = hard == RLIM_INFINITY ? "unlimited" : std::to_string(hard);
  std::string got;
  testing::block_until(
      [&] {
        got = open_file_limit(service->pid());
        return got == wanted;
      },
      testing::kPatience, std::chrono::milliseconds(10));
  EXPECT_EQ(got, wanted);
}

}  // namespace
}  // namespace wf
