// The real service program for the benchmarks that measure it, started as
// a child process. WF_SERVICE_PROGRAM names it (bench/CMakeLists.txt).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace wf::bench {

// Starts the service on the data folder `dir`, discovery off, its output
// to /dev/null; under a soft limit of `file_limit` open files when one is
// given (0: this process's own). Gives its process id: the caller ends it
// and waits for it.
inline pid_t start_service_program(const std::string& dir, rlim_t file_limit = 0) {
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
  ::execl(WF_SERVICE_PROGRAM, WF_SERVICE_PROGRAM, static_cast<char*>(nullptr));
  ::_exit(127);
}

}  // namespace wf::bench
