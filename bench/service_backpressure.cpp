// The service program under a client that never reads: the real
// wobblefern-service on a data folder holding a conversation with 1 MiB of
// history. One client writes 20,000 requests (hellos and history requests of
// that conversation, alternately) and reads nothing; once the service stops
// taking them, another client asks for a hello. Before that, one history
// request and one hello on clients that read. Prints the service's resident
// memory (VmRSS) and peak (VmHWM) after each step, how much of the flood the
// service took, and how long the other client waited for its answer.
#include <poll.h>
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
#include <string>
#include <thread>
#include <vector>

#include "flood_socket.h"
#include "ipc/request.h"
#include "ipc/socket_path.h"
#include "platform/process_status.h"
#include "secure/crypto.h"
#include "secure/device_id.h"
#include "service_program.h"
#include "store/atomic_file.h"
#include "store/long_history.h"
#include "temp_folder.h"

namespace {

using namespace wf;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 20000;
constexpr std::size_t kHistoryBytes = 1 << 20;

void report(pid_t service, const char* when) {
  std::printf("%-46s VmRSS %7.1f MiB, peak %7.1f MiB\n", when,
              testing::status_kib(service, "VmRSS") / 1024.0,
              testing::status_kib(service, "VmHWM") / 1024.0);
}

// Messages received from `conv` until the file holds kHistoryBytes.
bool write_history(const std::string& dir, const std::string& conv) {
  const std::string text = testing::long_history(conv, kHistoryBytes);
  std::filesystem::create_directories(dir + "/chats");
  return write_file_atomically(dir + "/chats/" + conv + ".jsonl", text).ok();
}

// Writes the requests without reading, until all are out or the socket
// stays full for a second; gives the requests written whole.
int flood(int fd, const std::string& conv) {
  std::string lines;
  std::vector<std::size_t> ends;
  for (int id = 1; id <= kRequests; ++id) {
    const Request r = id % 2 ? Request{Request::Hello{}} : Request{Request::History{conv, 5000}};
    append_request_line(lines, static_cast<std::uint64_t>(id), r);
    ends.push_back(lines.size());
  }
  const std::size_t written = wf::testing::flood_without_reading(fd, lines);
  return static_cast<int>(std::upper_bound(ends.begin(), ends.end(), written) - ends.begin());
}

// Sends `request` as id 1 and reads until its answer's line ends; gives the
// time taken in milliseconds, or -1.
double answer_ms(int fd, const Request& request) {
  std::string line;
  append_request_line(line, 1, request);
  const auto start = Clock::now();
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return -1;
  }
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    got.append(buf, static_cast<std::size_t>(n));
    // Events may come first; the answer is the line that starts with its id.
    const std::size_t at = got.find("{\"id\":1,");
    if (at != std::string::npos && got.find('\n', at) != std::string::npos) break;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One request on a client of its own that reads its answer.
void one_request(pid_t service, const std::string& path, const Request& request, const char* what) {
  platform::UniqueFd fd(bench::connect_once(path));
  const double ms = answer_ms(fd.get(), request);
  fd.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::printf("%s answered in %.1f ms\n", what, ms);
  report(service, what);
}

}  // namespace

int main() {
  const auto dir = bench::make_temp_folder("wf-bench-service");
  if (!dir || !write_file_atomically(*dir + "/config.json", "{\"tcp_port\":0}").ok()) return 1;
  Key32 key{};
  key[0] = 7;
  const std::string conv = device_id_from_key(x25519_public_key(key));
  if (!write_history(*dir, conv)) return 1;

  const pid_t service = bench::start_service(*dir);
  const std::string path = socket_path(*dir);
  platform::UniqueFd greedy_fd(bench::connect_when_ready(path));
  const int greedy = greedy_fd.get();
  if (greedy < 0) return 1;
  report(service, "service started");
  one_request(service, path, Request::History{conv, 5000}, "one history request (1 MiB)");
  one_request(service, path, Request::Hello{}, "one hello (unread counts)");

  const int taken = flood(greedy, conv);
  std::printf("requests written by the client that never reads: %d of %d\n", taken, kRequests);
  report(service, "while that client reads nothing");

  platform::UniqueFd other(bench::connect_once(path));
  std::printf("another client's hello answered in %.1f ms\n",
              answer_ms(other.get(), Request::Hello{}));
  report(service, "after the other client's answer");
  other.reset();
  greedy_fd.reset();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  report(service, "a second after both closed");

  ::kill(service, SIGTERM);
  ::waitpid(service, nullptr, 0);
  std::filesystem::remove_all(*dir);
  return 0;
}
