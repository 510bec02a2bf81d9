// Writing to a peer that does not read: for tests and benchmarks of
// backpressure, which need to know how much the other side took.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace wf::testing {

// Writes `lines` to `fd` without reading anything back until all are out or
// the socket stays full for a second; gives the bytes written. Leaves `fd`
// non-blocking.
inline std::size_t flood_without_reading(int fd, const std::string& lines) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  while (written < lines.size()) {
    const ssize_t n = ::send(fd, lines.data() + written, lines.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN) break;
    pollfd waiting{fd, POLLOUT, 0};
    if (::poll(&waiting, 1, 1000) <= 0) break;  // the other side stopped reading
  }
  return written;
}

}  // namespace wf::testing
