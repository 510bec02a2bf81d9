// A memory figure of a running process, for the tests and benchmarks that
// bound or report it. Reads /proc, so it is for Linux only.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace wf::testing {

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); pid 0 is this
// process. 0 when the process or the field is not there.
inline long status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

}  // namespace wf::testing
