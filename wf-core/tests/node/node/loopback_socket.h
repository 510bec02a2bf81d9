// A plain TCP connection to a port on 127.0.0.1, for tests that talk to a
// node's listener below the protocol (silence, garbage, cut messages), and
// the other side of such connections: the ends that a node in this process
// accepted.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/unique_fd.h"

namespace wf::testing_support {

// A connected, blocking socket (close-on-exec) that the caller closes, or
// -1 when nothing accepted the connection. `from`: the source address, one
// of 127.0.0.0/8 (the system's choice when null).
inline int connect_loopback(std::uint16_t port, const char* from = nullptr) {
  platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = socket.get();
  if (fd < 0) return -1;
  if (from != nullptr) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return socket.release();
}

// Whether the other end closed the connection (its end of stream has
// arrived). Never waits.
inline bool closed_by_peer(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}
inline bool closed_by_peer(const platform::UniqueFd& fd) { return closed_by_peer(fd.get()); }

// One end of a connection that a listener of this process accepted: its
// descriptor and the port of the other end.
struct AcceptedEnd {
  int fd;
  std::uint16_t peer_port;
};

// This process's ends of the connections accepted on `port`: every
// descriptor that is a connected TCP socket on that port (the reader and
// writer of a node's connection hold one each).
inline std::vector<AcceptedEnd> accepted_ends(std::uint16_t port) {
  std::vector<AcceptedEnd> ends;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, remote{};
    socklen_t local_size = sizeof local, remote_size = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != port) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) == 0) {
      ends.push_back({fd, ntohs(remote.sin_port)});
    }
  }
  return ends;
}

}  // namespace wf::testing_support
