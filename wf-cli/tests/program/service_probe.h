// Plain blocking looks at a service from outside, for tests of the service
// program and of the commands that control it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/unique_fd.h"

namespace wf::testing {

// A connection to the Unix socket at `path`, or -1 when nothing answers
// there. Reads on it give up after a minute: only a safety net against a
// hanging test, never reached when it passes.
inline int connect_to(const std::string& path) {
  platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = socket.get();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  const timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return socket.release();
}

// Whether the data folder's "wf.lock" exists and no process holds it.
inline bool lock_is_free(const std::string& dir) {
  const platform::UniqueFd fd(::open((dir + "/wf.lock").c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.is_open()) return false;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace wf::testing
