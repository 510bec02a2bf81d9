// A chat message from sending to delivered, as a front end sees it, beside
// two plain relays on the same path. Three figures per round, each the
// median and the 99th percentile over many messages, one after another:
//
//   services  two real wobblefern-service programs, paired over loopback,
//             each on a data folder of its own under the system's temporary
//             folder. A client on the first service's local socket writes a
//             send_message request and reads until the delivered event of
//             that message: client -> service A -> (secure channel) ->
//             service B, its acknowledgement back to A -> client.
//   socat     the same path without our programs: the client writes a line
//             of the same length to one socat (Unix socket -> TCP), a second
//             socat (TCP -> a pipe) sends it straight back, and the client
//             reads it again.
//   nodes     two nodes in this process on one runtime, from
//             send_chat_message to the delivered event (no service socket).
//
// Prints the ratio of the services to socat, and the load average.
//
//   bench_chat_round_trip [--rounds N] [--messages N] [--pause] [--workers N]
//
// Defaults: one round of 5,000 messages. --pause stops after the services
// are paired, printing their process ids, and again after their first
// round, each time until a line is read from the standard input (to attach
// a profiler or a tracer and stop it again). --workers gives the runtime of
// the two nodes in this process N threads instead of one per core, to see
// what the hops between threads cost. socat is left out,
// with a note, when it is not installed.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "async/runtime.h"
#include "figures.h"
#include "ipc/request.h"
#include "ipc/server_msg.h"
#include "ipc/socket_path.h"
#include "machine_load.h"
#include "node/chat.h"
#include "node/dial.h"
#include "node/node.h"
#include "node/session.h"
#include "quiet_node.h"
#include "service_program.h"
#include "store/atomic_file.h"
#include "temp_folder.h"

namespace {

using namespace wf;
using Micros = std::chrono::duration<double, std::micro>;
namespace fs = std::filesystem;

constexpr int kWarmUp = 200;

std::string make_dir(const char* name) {
  const auto made = bench::make_temp_folder(name);
  if (!made) std::abort();
  const std::string config = std::string("{\"display_name\":\"") + name + "\",\"tcp_port\":0}";
  if (!write_file_atomically(*made + "/config.json", config).ok()) std::abort();
  return *made;
}

struct Spread {
  double median = 0;
  double p99 = 0;
};

Spread spread_of(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  return {bench::median(samples), samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

// Lines over a blocking stream socket.
class LineSocket {
 public:
  explicit LineSocket(int fd) : fd_(fd) {}
  bool ok() const { return fd_.is_open(); }
  bool send_all(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::send(fd_.get(), text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The next line without its "\n"; nothing when the stream ends.
  std::optional<std::string> next_line() {
    for (;;) {
      const std::size_t end = buffer_.find('\n', scanned_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      char chunk[65536];
      const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  platform::UniqueFd fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

// ---- two real services ----

class ServiceClient {
 public:
  explicit ServiceClient(int fd) : socket_(fd) {}
  bool ok() const { return socket_.ok(); }

  // Sends `request` and reads until its answer; events read on the way are
  // dropped, but the mids of delivered events are kept for round_trip.
  std::optional<Reply> call(const Request& request) {
    const std::uint64_t id = next_id_++;
    std::string line;
    append_request_line(line, id, request);
    if (!socket_.send_all(line)) return std::nullopt;
    return answer(id);
  }

  // One message to `conv`: the time from writing the request to reading the
  // delivered event of its message.
  std::optional<double> round_trip(const std::string& conv, const std::string& text) {
    const auto begin = Clock::now();
    const std::uint64_t id = next_id_++;
    std::string line;
    append_request_line(line, id, Request{Request::SendMessage{conv, text}});
    if (!socket_.send_all(line)) return std::nullopt;
    const std::optional<Reply> reply = answer(id);
    const auto* entry = reply ? std::get_if<Reply::Entry>(&reply->kind) : nullptr;
    if (entry == nullptr) return std::nullopt;
    const std::string mid = entry->entry.mid;
    while (delivered_.erase(mid) == 0) {
      if (!read_one()) return std::nullopt;
    }
    return Micros(Clock::now() - begin).count();
  }

  std::size_t request_length(const std::string& conv, const std::string& text) const {
    std::string line;
    append_request_line(line, next_id_, Request{Request::SendMessage{conv, text}});
    return line.size();
  }

 private:
  std::optional<Reply> answer(std::uint64_t id) {
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
      std::optional<std::string> line = socket_.next_line();
      if (!line) return std::nullopt;
      if (!line->starts_with(prefix)) {
        note_event(*line);
        continue;
      }
      auto msg = server_msg_from_json(*line);
      const auto* reply = msg ? std::get_if<ServerMsg::Reply>(&msg->kind) : nullptr;
      if (reply == nullptr) {
        std::fprintf(stderr, "service answered: %s\n", line->c_str());
        return std::nullopt;
      }
      return reply->ok;
    }
  }
  bool read_one() {
    std::optional<std::string> line = socket_.next_line();
    if (!line) return false;
    note_event(*line);
    return true;
  }
  // Only lines that can be delivered events are read in full.
  void note_event(const std::string& line) {
    if (line.find("\"delivered\"") == std::string::npos) return;
    auto msg = server_msg_from_json(line);
    const auto* event = msg ? std::get_if<ServerMsg::Event>(&msg->kind) : nullptr;
    const auto* delivered = event ? std::get_if<Event::Delivered>(&event->event.kind) : nullptr;
    if (delivered != nullptr) delivered_.insert(delivered->mid);
  }

  LineSocket socket_;
  std::uint64_t next_id_ = 1;
  std::set<std::string> delivered_;
};

struct Service {
  std::string dir;
  pid_t pid = -1;
  std::unique_ptr<ServiceClient> client;
  Snapshot snapshot;
};

bool start(Service& s, const char* name) {
  s.dir = make_dir(name);
  s.pid = bench::start_service(s.dir);
  s.client = std::make_unique<ServiceClient>(bench::connect_when_ready(socket_path(s.dir)));
  if (!s.client->ok()) return false;
  auto hello = s.client->call(Request{Request::Hello{ClientRole::Cli}});
  const auto* snapshot = hello ? std::get_if<Reply::Snapshot>(&hello->kind) : nullptr;
  if (snapshot == nullptr) return false;
  s.snapshot = snapshot->snapshot;
  return true;
}

void stop(Service& s) {
  s.client.reset();
  if (s.pid > 0) {
    ::kill(s.pid, SIGTERM);
    ::waitpid(s.pid, nullptr, 0);
  }
  fs::remove_all(s.dir);
}

struct ServicePair {
  Service a, b;
  std::string text_of(int i) const { return "ping " + std::to_string(i); }
};

// Starts both services and adds b to a with its loopback address; the first
// messages (not measured) open the chat session.
bool pair_up(ServicePair& p) {
  if (!start(p.a, "wf-bench-chat-a") || !start(p.b, "wf-bench-chat-b")) return false;
  const std::string link = "wobblefern://add?id=" + p.b.snapshot.device_id +
                           "&p=" + std::to_string(p.b.snapshot.tcp_port) + "&h=127.0.0.1&n=b";
  auto added = p.a.client->call(Request{Request::AddFromLink{link}});
  if (!added || std::get_if<Reply::Peer>(&added->kind) == nullptr) return false;
  for (int i = 0; i < kWarmUp; ++i) {
    if (!p.a.client->round_trip(p.b.snapshot.device_id, p.text_of(i))) return false;
  }
  return true;
}

std::optional<std::vector<double>> measure_services(ServicePair& p, int count) {
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto took = p.a.client->round_trip(p.b.snapshot.device_id, p.text_of(i));
    if (!took) return std::nullopt;
    samples.push_back(*took);
  }
  return samples;
}

// ---- two socat relays ----

bool have_socat() { return std::system("command -v socat >/dev/null 2>&1") == 0; }

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io,
                                   asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

pid_t start_socat(const std::string& from, const std::string& to) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("socat", "socat", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

bool port_answers(std::uint16_t port) {
  const platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// `count` lines of `length` bytes through both relays and back, one at a
// time; nothing when the relays do not work.
std::optional<std::vector<double>> measure_socat(int count, std::size_t length) {
  const auto dir = bench::make_temp_folder("wf-bench-socat");
  if (!dir) return std::nullopt;
  const std::uint16_t port = free_port();
  const std::string path = *dir + "/relay.sock";
  // The far relay sends each byte straight back through a pipe; it forks a
  // child per connection, so that the probe below costs nothing.
  const pid_t far = start_socat(
      "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,nodelay", "PIPE");
  pid_t near = -1;
  std::optional<std::vector<double>> out;
  for (int i = 0; i < 500 && !port_answers(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  near = start_socat("UNIX-LISTEN:" + path, "TCP:127.0.0.1:" + std::to_string(port) + ",nodelay");
  {
    LineSocket client(bench::connect_when_ready(path));
    if (client.ok()) {
      const std::string line = std::string(length - 1, 'x') + "\n";
      std::vector<double> samples;
      samples.reserve(static_cast<std::size_t>(count));
      bool failed = false;
      for (int i = 0; i < kWarmUp + count && !failed; ++i) {
        const auto begin = Clock::now();
        failed = !client.send_all(line) || !client.next_line();
        if (i >= kWarmUp) samples.push_back(Micros(Clock::now() - begin).count());
      }
      if (!failed) out = std::move(samples);
    }
  }
  for (pid_t pid : {near, far}) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  fs::remove_all(*dir);
  return out;
}

// ---- two nodes in this process ----

asio::awaitable<std::vector<double>> measure_nodes(RuntimeHandle rt, int count) {
  const std::string dir_a = make_dir("wf-bench-a"), dir_b = make_dir("wf-bench-b");
  auto a = co_await bench::start_quiet_node(rt, dir_a);
  auto b = co_await bench::start_quiet_node(rt, dir_b);
  const asio::ip::tcp::endpoint to_b(asio::ip::address_v4::loopback(), b->tcp_port);
  if (!(co_await connect_peer(to_b, a, b->identity.device_id))) std::abort();
  while (!has_session(*b, a->identity.device_id)) {
    co_await sleep_for(std::chrono::milliseconds(1));
  }
  auto events = a->subscribe();
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < kWarmUp + count; ++i) {
    const auto begin = Clock::now();
    auto sent = co_await send_chat_message(a, b->identity.device_id, "ping " + std::to_string(i));
    if (!sent) std::abort();
    for (;;) {
      auto got = co_await events.recv();
      if (got.is_closed()) std::abort();
      if (!got.has_value()) continue;
      auto* d = std::get_if<Event::Delivered>(&got.value()->kind);
      if (d && d->mid == sent->mid) break;
    }
    if (i >= kWarmUp) samples.push_back(Micros(Clock::now() - begin).count());
  }
  co_await stop_node(a);
  co_await stop_node(b);
  fs::remove_all(dir_a);
  fs::remove_all(dir_b);
  co_return samples;
}

void print_line(const char* what, const Spread& s) {
  std::printf("  %-44s median %7.0f us   99th percentile %7.0f us\n", what, s.median, s.p99);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 1, count = 5000;
  unsigned workers = 0;
  bool pause = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--messages" && i + 1 < argc) {
      count = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--workers" && i + 1 < argc) {
      workers = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--pause") {
      pause = true;
    } else {
      std::fprintf(
          stderr,
          "usage: bench_chat_round_trip [--rounds N] [--messages N] [--pause] [--workers N]\n");
      return 2;
    }
  }
  // Forked before any thread exists.
  ServicePair services;
  if (!pair_up(services)) {
    std::fprintf(stderr, "the two services did not pair up\n");
    stop(services.a);
    stop(services.b);
    return 1;
  }
  const bool socat = have_socat();
  if (!socat) std::printf("socat is not installed: the relay reference is left out\n");
  const std::size_t length =
      services.a.client->request_length(services.b.snapshot.device_id, services.text_of(count));
  std::printf(
      "chat, send -> delivered, %d messages per round, one at a time; data folders in %s (%s)\n",
      count, fs::temp_directory_path().c_str(),
      bench::file_system_of(fs::temp_directory_path()).c_str());
  if (pause) {
    std::printf("pause before: service A pid %d, service B pid %d; press Enter to go on\n",
                services.a.pid, services.b.pid);
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
  }

  std::vector<double> ours_median, socat_median, ours_p99, socat_p99, nodes_median;
  auto runtime = Runtime::create(workers);
  if (!runtime) return 1;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d, load average before: %s\n", round, bench::load_average().c_str());
    std::fflush(stdout);
    auto ours = measure_services(services, count);
    if (!ours) {
      std::fprintf(stderr, "a message was not delivered\n");
      break;
    }
    if (pause && round == 1) {
      std::printf("pause after the services; press Enter to go on\n");
      std::fflush(stdout);
      std::string line;
      std::getline(std::cin, line);
    }
    const Spread s = spread_of(*ours);
    ours_median.push_back(s.median);
    ours_p99.push_back(s.p99);
    print_line("two services (client -> A -> B -> A -> client)", s);
    if (socat) {
      if (auto relayed = measure_socat(count, length)) {
        const Spread r = spread_of(*relayed);
        socat_median.push_back(r.median);
        socat_p99.push_back(r.p99);
        char what[64];
        std::snprintf(what, sizeof what, "two socat relays, lines of %zu bytes", length);
        print_line(what, r);
        std::printf("    services / socat: median %.2fx, 99th percentile %.2fx\n",
                    s.median / r.median, s.p99 / r.p99);
      } else {
        std::printf("  two socat relays: failed\n");
      }
    }
    const Spread n = spread_of((*runtime)->block_on(measure_nodes((*runtime)->handle(), count)));
    nodes_median.push_back(n.median);
    print_line("two nodes in one process (no service socket)", n);
    std::printf("  load average after: %s\n", bench::load_average().c_str());
    std::fflush(stdout);
  }
  stop(services.a);
  stop(services.b);
  if (rounds > 1 && !ours_median.empty()) {
    std::printf("median of the rounds: services %.0f us (99th %.0f us)", bench::median(ours_median),
                bench::median(ours_p99));
    if (!socat_median.empty()) {
      std::printf(", socat %.0f us (99th %.0f us), services / socat %.2fx",
                  bench::median(socat_median), bench::median(socat_p99),
                  bench::median(ours_median) / bench::median(socat_median));
    }
    std::printf(", nodes in one process %.0f us\n", bench::median(nodes_median));
  }
  return ours_median.empty() ? 1 : 0;
}
