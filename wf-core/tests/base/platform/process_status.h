// What the system says of a running process (a memory figure, the blocked
// signals, its threads' states, what it has not read of its connections,
// their state), for the tests and benchmarks that check or report it.
// Reads /proc, so it is for Linux only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/memory.h"

namespace wf::testing {

// Whether this build runs under AddressSanitizer. The programs that a test
// starts are of the same build.
using platform::kUnderAddressSanitizer;
// Whether the memory figures of this build's processes mean what the tests
// bound: not under AddressSanitizer, whose shadow memory, red zones and
// quarantine of freed blocks swamp what a process holds.
inline constexpr bool kMemoryBoundsHold = !kUnderAddressSanitizer;
// What a test that bounds memory says when it skips the bound so.
inline constexpr const char* kMemoryBoundsSkipped =
    "memory bound not checked: under AddressSanitizer its shadow memory, red zones and "
    "quarantine swamp the resident memory of the processes";

// The text of a field of the file /proc/<pid>/<file> ("status", "io")
// after its colon and the white space that follows; pid 0 is this process.
// Nothing when the process or the field is not there.
inline std::optional<std::string> proc_field(pid_t pid, std::string_view file,
                                             std::string_view field) {
  std::ifstream status("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/" +
                       std::string(file));
  const std::string head = std::string(field) + ':';
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(head)) {
      const std::size_t start = line.find_first_not_of(" \t", head.size());
      return start == std::string::npos ? std::string() : line.substr(start);
    }
  }
  return std::nullopt;
}

// A field of /proc/<pid>/status ("SigBlk", "VmRSS").
inline std::optional<std::string> status_field(pid_t pid, std::string_view field) {
  return proc_field(pid, "status", field);
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); pid 0 is this
// process. 0 when the process or the field is not there.
inline long status_kib(pid_t pid, std::string_view field) {
  const std::optional<std::string> text = status_field(pid, field);
  return text ? std::strtol(text->c_str(), nullptr, 10) : 0;
}

// A thread of a process as /proc shows it: its folder there
// (/proc/<pid>/task/<tid>) and the letter of its state ('R' running, 'S'
// asleep, 'T' stopped...).
struct ThreadState {
  std::filesystem::path folder;
  char state = '?';
};

// Each thread of the process `pid` (0: this process); none when the
// process is not there.
inline std::vector<ThreadState> thread_states(pid_t pid) {
  std::vector<ThreadState> threads;
  const std::filesystem::path tasks =
      "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the name, which ends with the last ')'.
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size()) continue;
    threads.push_back({it->path(), line[name_end + 2]});
  }
  return threads;
}

// The bytes sent to `port` in this network namespace over the sockets
// listed in `tables` (/proc/net/tcp and the like) that the program there
// has not read yet: what the senders' sockets still hold for it (tx_queue)
// and what waits in its own sockets (rx_queue). 0 once it has read
// everything that was sent to it; a program gives no other sign of that.
inline std::uint64_t unread_bytes(std::uint16_t port, std::initializer_list<const char*> tables) {
  const auto port_of = [](const std::string& address) {
    return std::strtoul(address.c_str() + address.rfind(':') + 1, nullptr, 16);
  };
  std::uint64_t unread = 0;
  for (const char* table : tables) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      const std::size_t colon = queues.find(':');
      if (colon == std::string::npos || state == "0A") continue;  // 0A: a TCP listener
      if (port_of(remote) == port) unread += std::strtoull(queues.c_str(), nullptr, 16);
      if (port_of(local) == port) {
        unread += std::strtoull(queues.c_str() + colon + 1, nullptr, 16);
      }
    }
  }
  return unread;
}

// The same over TCP connections (IPv4 and IPv6).
inline std::uint64_t unread_tcp_bytes(std::uint16_t port) {
  return unread_bytes(port, {"/proc/net/tcp", "/proc/net/tcp6"});
}

// The same for datagrams (IPv4 and IPv6).
inline std::uint64_t unread_udp_bytes(std::uint16_t port) {
  return unread_bytes(port, {"/proc/net/udp", "/proc/net/udp6"});
}

// The IPv4 TCP connection from local port `from` to port `to` on 127.0.0.1
// as /proc/net/tcp lists it: its state (the kernel's numbers:
// kTcpEstablished...) and the bytes it holds that the other end has not
// taken in yet (tx_queue; the FIN counts as one).
struct LoopbackConnection {
  int state = 0;
  std::uint64_t unsent = 0;
};
inline constexpr int kTcpEstablished = 1;

// Nothing while the connection is not listed.
inline std::optional<LoopbackConnection> loopback_tcp_connection(std::uint16_t from,
                                                                 std::uint16_t to) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  // Addresses as the table writes them: the four bytes of 127.0.0.1 read
  // as one number of this machine, then the port.
  const auto address = [](std::uint16_t port) {
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    std::uint32_t as_read = 0;
    std::memcpy(&as_read, loopback, sizeof as_read);
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(as_read),
                  static_cast<unsigned>(port));
    return std::string(text);
  };
  const std::string local = address(from), remote = address(to);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, at, peer, state, queues;
    if (!(fields >> slot >> at >> peer >> state >> queues)) continue;
    if (at != local || peer != remote) continue;
    return LoopbackConnection{static_cast<int>(std::strtol(state.c_str(), nullptr, 16)),
                              std::strtoull(queues.c_str(), nullptr, 16)};
  }
  return std::nullopt;
}

}  // namespace wf::testing
