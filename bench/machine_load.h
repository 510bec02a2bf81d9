// The machine's load averages, for judging the figures of a shared machine.
#pragma once

#include <fstream>
#include <string>

namespace wf::bench {

// "1-minute 5-minute 15-minute", as /proc/loadavg gives them.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace wf::bench
