// The service program under strangers who flood its peer port, one flood
// at a time:
//   idle     3000 connections that say nothing, from 30 source addresses;
//   prehello 60 peers that complete the handshake and then send the pieces
//            of a 16 MiB frame before their hello, again and again;
//   frames   20 peers that greet and then each send all but the last piece
//            of one 16 MiB frame, and hold it.
// During each flood a real device (its own address, 127.0.0.2) greets the
// service every 100 ms. Prints for each flood the service's peak resident
// memory (VmHWM, reset before the flood), its resident memory (VmRSS) 15 s
// after the flood's connections closed, how long the real device's
// greetings took (connect to "welcome": median, worst and when in the flood
// the worst began, and how many failed), and the processor time the
// service and this process used during the flood, with the machine's load
// average.
//
// The service is the real wobblefern-service, started as a child process
// under the open-file limit of a usual desktop (1024) so that its own
// handling of the limit shows. The floods come from this process, which
// lifts its own limit for its 3000 sockets.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "async/race.h"
#include "async/runtime.h"
#include "node/node.h"
#include "platform/process_status.h"
#include "secure/channel.h"
#include "service_program.h"
#include "store/atomic_file.h"
#include "temp_folder.h"

namespace {

using namespace wf;
using namespace std::chrono_literals;
using asio::ip::tcp;

constexpr int kIdleConnections = 3000;
constexpr int kIdleSources = 30;
constexpr int kPreHelloPeers = 60;
constexpr int kFramePeers = 20;
constexpr auto kFloodTime = 8s;  // under the 10 s a silent handshake may take
constexpr auto kAfterClose = 15s;
constexpr auto kProbeEvery = 100ms;
constexpr auto kProbePatience = 5s;
constexpr rlim_t kDesktopFileLimit = 1024;

// Handshakes that the flood's peers completed.
std::atomic<long> flood_handshakes = 0;

// A free TCP port on the loopback interface, a moment ago.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// The soft open-file limit of a process, as /proc/<pid>/limits shows it.
std::string open_file_limit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) {
      const auto first = line.find_first_of("0123456789u", 14);
      return line.substr(first, line.find(' ', first) - first);
    }
  }
  return "?";
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The processor time a process has used (user and system), in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends with the last ')'.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resets the peak of the process's resident memory to its present size.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

asio::ip::address_v4 source(int n) {
  return asio::ip::make_address_v4("127.0.0." + std::to_string(n));
}

// A socket bound to `from`, connected to `to`; closed when it fails. A
// send buffer of `send_buffer` bytes (0: the system's) keeps a peer from
// writing far ahead of what the service reads.
asio::awaitable<std::optional<tcp::socket>> connect_from(RuntimeHandle rt,
                                                         asio::ip::address_v4 from,
                                                         tcp::endpoint to, int send_buffer = 0) {
  tcp::socket socket(rt.executor());
  asio::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec && send_buffer > 0)
    socket.set_option(asio::socket_base::send_buffer_size(send_buffer), ec);
  if (!ec) socket.bind(tcp::endpoint(from, 0), ec);
  if (ec) co_return std::nullopt;
  co_await socket.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return std::move(socket);
}

// A device of its own for each flood and number (X25519 clears bits of the
// first byte, so the numbers go into later ones).
Key32 key_of(int flood, int n) {
  Key32 key{};
  key[0] = 1;
  key[1] = static_cast<std::uint8_t>(flood);
  key[2] = static_cast<std::uint8_t>(n);
  key[3] = static_cast<std::uint8_t>(n >> 8);
  return key;
}

Hello chat_hello(std::string name) {
  Hello hello;
  hello.proto = kProtocolVersion;
  hello.kind = ConnectionKind::Chat;
  hello.name = std::move(name);
  return hello;
}

// Handshake, hello and welcome from `from` with `key`: the channel, or
// nothing when any of it failed.
asio::awaitable<std::optional<SecureChannel>> greet(RuntimeHandle rt, asio::ip::address_v4 from,
                                                    tcp::endpoint to, Key32 key, std::string name) {
  auto socket = co_await connect_from(rt, from, to);
  if (!socket) co_return std::nullopt;
  auto channel = co_await handshake(std::move(*socket), true, key);
  if (!channel) co_return std::nullopt;
  Frame hello = frame::Hello{chat_hello(std::move(name))};
  if (!co_await send_frame(channel->writer, std::move(hello))) co_return std::nullopt;
  auto answer = co_await read_frame_timeout(channel->reader, Clock::now() + kProbePatience);
  if (!answer || !std::holds_alternative<Frame>(*answer) ||
      !std::holds_alternative<frame::Welcome>(std::get<Frame>(*answer))) {
    co_return std::nullopt;
  }
  co_return std::move(*channel);
}

// Sends pieces of one frame that never ends, `count` of them; false when the
// service refused or went away.
asio::awaitable<bool> send_unfinished_frame(SecureWriter& writer, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    PlaintextBuffer& out = writer.plaintext();
    out.push_back(static_cast<std::uint8_t>(MessageType::MorePieces));
    for (std::uint8_t& b : out.extend(kPieceSize)) b = ' ';
    if (!co_await write_noise_message(writer)) co_return false;
  }
  co_return true;
}

struct Probes {
  std::vector<double> ms;  // greetings that succeeded
  double worst_at = 0;     // when the slowest began, in seconds into the flood
  int failed = 0;
};

// A real device greeting the service every kProbeEvery until `stop`.
asio::awaitable<void> probe(RuntimeHandle rt, tcp::endpoint to, std::atomic<bool>* stop,
                            Probes* out) {
  const Key32 key = key_of(250, 0);
  const auto flood_start = Clock::now();
  while (!*stop) {
    const auto start = Clock::now();
    auto greeted =
        co_await race(greet(rt, source(2), to, key, "real"), Clock::now() + kProbePatience);
    if (greeted.finished() && greeted.value()) {
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (out->ms.empty() || ms > *std::max_element(out->ms.begin(), out->ms.end())) {
        out->worst_at = std::chrono::duration<double>(start - flood_start).count();
      }
      out->ms.push_back(ms);
    } else {
      ++out->failed;
    }
    co_await sleep_for(kProbeEvery);
  }
}

// Flood "idle": opens the connections, holds them until `stop`.
asio::awaitable<void> idle_flood(RuntimeHandle rt, tcp::endpoint to, std::atomic<bool>* stop) {
  std::vector<tcp::socket> held;
  for (int i = 0; i < kIdleConnections && !*stop; ++i) {
    auto s = co_await connect_from(rt, source(10 + i % kIdleSources), to);
    if (s) held.push_back(std::move(*s));
  }
  while (!*stop) co_await sleep_for(50ms);
}

// One peer of flood "prehello": a 16 MiB frame before its hello, again
// on a new connection each time the service refuses it, until `stop`.
asio::awaitable<void> prehello_peer(RuntimeHandle rt, tcp::endpoint to, int n,
                                    std::atomic<bool>* stop) {
  while (!*stop) {
    // The service refuses the frame at its first piece: a peer that wrote
    // megabytes ahead would only spend this process's time (and the
    // machine's) on encrypting them.
    auto socket = co_await connect_from(rt, source(10 + n % kIdleSources), to, 2 * kPieceSize);
    if (!socket) {
      co_await sleep_for(10ms);
      continue;
    }
    auto channel = co_await handshake(std::move(*socket), true, key_of(2, n));
    if (!channel) continue;
    ++flood_handshakes;
    (void)co_await send_unfinished_frame(channel->writer, kMaxFrameSize / kPieceSize);
  }
}

// One peer of flood "frames": greets, sends all but the last piece of a
// 16 MiB frame and holds the connection until `stop`.
asio::awaitable<void> frame_peer(RuntimeHandle rt, tcp::endpoint to, int n,
                                 std::atomic<bool>* stop) {
  auto channel = co_await greet(rt, source(10 + n % kIdleSources), to, key_of(3, n),
                                "frames " + std::to_string(n));
  if (!channel) co_return;
  (void)co_await send_unfinished_frame(channel->writer, kMaxFrameSize / kPieceSize);
  while (!*stop) co_await sleep_for(50ms);
}

struct Figures {
  double cores = 0;        // the service's processor time over the flood's
  double flood_cores = 0;  // the same of this process (the flood and the device)
  double handshakes = 0;   // the flood's handshakes per second
  double peak_mib = 0;
  double after_mib = 0;
  Probes probes;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

using Flood = asio::awaitable<void> (*)(RuntimeHandle, tcp::endpoint, int, std::atomic<bool>*);

asio::awaitable<void> idle_as_peer(RuntimeHandle rt, tcp::endpoint to, int,
                                   std::atomic<bool>* stop) {
  co_await idle_flood(rt, to, stop);
}

asio::awaitable<Figures> run_flood(RuntimeHandle rt, pid_t service, tcp::endpoint to, Flood peer,
                                   int peers) {
  Figures f;
  reset_peak(service);
  const double cpu_before = cpu_seconds(service);
  const double own_before = cpu_seconds(::getpid());
  const long handshakes_before = flood_handshakes;
  const auto start = Clock::now();
  std::atomic<bool> stop = false;
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < peers; ++i) tasks.push_back(rt.spawn(peer(rt, to, i, &stop)));
  // The real device runs on threads of its own, as it would on a machine
  // of its own: it does not wait behind the flood's tasks in this process.
  std::thread device([&] {
    auto own = Runtime::create(2);
    if (own) (*own)->block_on(probe((*own)->handle(), to, &stop, &f.probes));
  });
  co_await sleep_for(kFloodTime);
  stop = true;
  for (auto& t : tasks) co_await t.join();
  device.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.cores = (cpu_seconds(service) - cpu_before) / seconds;
  f.flood_cores = (cpu_seconds(::getpid()) - own_before) / seconds;
  f.handshakes = static_cast<double>(flood_handshakes - handshakes_before) / seconds;
  f.peak_mib = testing::status_kib(service, "VmHWM") / 1024.0;
  co_await sleep_for(kAfterClose);
  f.after_mib = testing::status_kib(service, "VmRSS") / 1024.0;
  co_return f;
}

void print(const char* name, const Figures& f) {
  const auto& ms = f.probes.ms;
  std::printf(
      "%-9s peak %6.1f MiB   15 s after close %6.1f MiB   greeting median %6.1f ms, "
      "worst %7.1f ms (at %.1f s), failed %d of %zu   busy: service %.1f cores, flood %.1f"
      "%s\n",
      name, f.peak_mib, f.after_mib, percentile(ms, 0.5),
      ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()), f.probes.worst_at,
      f.probes.failed, ms.size() + static_cast<std::size_t>(f.probes.failed), f.cores,
      f.flood_cores,
      f.handshakes > 0
          ? ("   flood handshakes " + std::to_string(std::lround(f.handshakes)) + "/s").c_str()
          : "");
  std::fflush(stdout);
}

asio::awaitable<void> measure(RuntimeHandle rt, pid_t service, std::uint16_t port) {
  const tcp::endpoint to(asio::ip::address_v4::loopback(), port);
  // The service is ready once a device can greet it.
  bool ready = false;
  for (int i = 0; i < 500 && !ready; ++i) {
    ready = (co_await greet(rt, source(2), to, key_of(250, 0), "real")).has_value();
    if (!ready) co_await sleep_for(20ms);
  }
  if (!ready) {
    std::printf("the service did not answer\n");
    co_return;
  }
  co_await sleep_for(500ms);
  std::printf("service started: VmRSS %.1f MiB; its open-file limit %s; load average %s\n",
              testing::status_kib(service, "VmRSS") / 1024.0, open_file_limit(service).c_str(),
              load_average().c_str());
  print("idle", co_await run_flood(rt, service, to, idle_as_peer, 1));
  print("prehello", co_await run_flood(rt, service, to, prehello_peer, kPreHelloPeers));
  print("frames", co_await run_flood(rt, service, to, frame_peer, kFramePeers));
  std::printf("load average at the end %s\n", load_average().c_str());
}

}  // namespace

int main() {
  const auto dir = bench::make_temp_folder("wf-bench-peer-memory");
  const std::uint16_t port = free_port();
  if (!dir ||
      !write_file_atomically(*dir + "/config.json", "{\"tcp_port\":" + std::to_string(port) + "}")
           .ok()) {
    return 1;
  }
  const pid_t service = bench::start_service(*dir, kDesktopFileLimit);
  // This side holds 3000 sockets: lift its own soft limit.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  {
    auto runtime = Runtime::create();
    if (runtime) (*runtime)->block_on(measure((*runtime)->handle(), service, port));
  }
  ::kill(service, SIGTERM);
  ::waitpid(service, nullptr, 0);
  std::filesystem::remove_all(*dir);
  return 0;
}
