// The memory of a node under connections that hold it up: 3000 connections
// that say nothing, then 60 peers that each send a 16 MiB frame before their
// hello. Prints the process's resident memory (VmRSS) after each step and
// its peak (VmHWM). The peers run in the same process; their side holds no
// more than one message each, so the figures are the node's.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "async/race.h"
#include "async/runtime.h"
#include "node/node.h"
#include "platform/process_status.h"
#include "secure/channel.h"
#include "store/atomic_file.h"
#include "quiet_node.h"
#include "temp_folder.h"

namespace {

using namespace wf;

constexpr int kIdleConnections = 3000;
constexpr int kLargeFramePeers = 60;

void report(const char* when) {
  std::printf("%-52s VmRSS %7.1f MiB, peak %7.1f MiB\n", when, testing::status_kib(0, "VmRSS") / 1024.0,
              testing::status_kib(0, "VmHWM") / 1024.0);
}

// Completes the handshake, then sends 16 MiB of frame pieces that never
// end; stops when the node refuses.
asio::awaitable<void> send_large_frame(RuntimeHandle rt, asio::ip::tcp::endpoint to, int n) {
  asio::ip::tcp::socket socket(rt.executor());
  asio::error_code ec;
  co_await socket.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  Key32 key{};
  key[0] = static_cast<std::uint8_t>(n + 1);
  auto channel = co_await handshake(std::move(socket), true, key);
  if (!channel) co_return;
  for (std::size_t sent = 0; sent < kMaxFrameSize; sent += kPieceSize) {
    PlaintextBuffer& out = channel->writer.plaintext();
    out.push_back(static_cast<std::uint8_t>(MessageType::MorePieces));
    for (std::uint8_t& b : out.extend(kPieceSize)) b = ' ';
    if (!co_await write_noise_message(channel->writer)) co_return;
  }
}

asio::awaitable<void> measure(RuntimeHandle rt) {
  const auto dir = bench::make_temp_folder("wf-bench-memory");
  if (!dir || !write_file_atomically(*dir + "/config.json", "{\"tcp_port\":0}").ok()) std::abort();
  auto node = co_await bench::start_quiet_node(rt, *dir);
  const asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), node->tcp_port);
  report("node started");

  std::vector<asio::ip::tcp::socket> idle;
  for (int i = 0; i < kIdleConnections; ++i) {
    asio::ip::tcp::socket s(rt.executor());
    asio::error_code ec;
    co_await s.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) idle.push_back(std::move(s));
  }
  co_await sleep_for(std::chrono::milliseconds(500));
  std::printf("%zu idle connections open\n", idle.size());
  report("idle connections open");
  idle.clear();
  co_await sleep_for(std::chrono::milliseconds(500));
  report("idle connections closed");

  std::vector<TaskHandle<void>> peers;
  for (int i = 0; i < kLargeFramePeers; ++i) peers.push_back(rt.spawn(send_large_frame(rt, to, i)));
  for (auto& p : peers) co_await p.join();
  report("60 peers sent 16 MiB frames before hello");
  co_await sleep_for(std::chrono::milliseconds(500));
  report("after their connections closed");

  co_await stop_node(node);
  std::filesystem::remove_all(*dir);
}

}  // namespace

int main() {
  // Two descriptors per connection on each side: lift the soft limit.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  auto runtime = wf::Runtime::create();
  if (!runtime) return 1;
  (*runtime)->block_on(measure((*runtime)->handle()));
  return 0;
}
