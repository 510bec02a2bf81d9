// The real wobblefern-service program for the benchmarks that measure it
// from outside: started as a child process on a data folder with discovery
// off, and reached over its local socket with plain blocking calls.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace wf::bench {

// Starts the service on `dir`, its output thrown away; under a soft limit
// of `file_limit` open files when one is given (0: this process's own). The
// caller ends it (SIGTERM) and reaps it. WF_BENCH_SERVICE in the
// environment names another build of the program to start instead (to
// measure two builds in one sitting).
inline pid_t start_service(const std::string& dir, rlim_t file_limit = 0) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 1);
  ::dup2(null, 2);
  rlimit files{};
  if (file_limit > 0 && ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = std::min(files.rlim_max, file_limit);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  ::setenv("WOBBLEFERN_DIR", dir.c_str(), 1);
  ::setenv("WF_NO_DISCOVERY", "1", 1);
  const char* other = ::getenv("WF_BENCH_SERVICE");
  const char* program = other != nullptr && *other != '\0' ? other : WF_SERVICE_PROGRAM;
  ::execl(program, program, static_cast<char*>(nullptr));
  ::_exit(127);
}

// A blocking connection to the Unix socket at `path`, or -1.
inline int connect_once(const std::string& path) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd.release();
}

// connect_once, tried every 20 ms for at most 30 s while the program that
// listens there starts.
inline int connect_when_ready(const std::string& path) {
  for (int attempt = 0; attempt < 1500; ++attempt) {
    const int fd = connect_once(path);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

}  // namespace wf::bench
