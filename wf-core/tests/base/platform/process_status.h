// What the system says of a running process (a memory figure, the blocked
// signals), for the tests and benchmarks that check or report it. Reads
// /proc, so it is for Linux only.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace wf::testing {

// The text of a field of /proc/<pid>/status ("SigBlk", "VmRSS") after its
// colon and the white space that follows; pid 0 is this process. Nothing
// when the process or the field is not there.
inline std::optional<std::string> status_field(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) +
                       "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      const std::size_t start = line.find_first_not_of(" \t", field.size() + 1);
      return start == std::string::npos ? std::string() : line.substr(start);
    }
  }
  return std::nullopt;
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); pid 0 is this
// process. 0 when the process or the field is not there.
inline long status_kib(pid_t pid, std::string_view field) {
  const std::optional<std::string> text = status_field(pid, field);
  return text ? std::strtol(text->c_str(), nullptr, 10) : 0;
}

}  // namespace wf::testing
