// Runs a program to its end and captures what it printed, for tests that
// check a command's output and exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace wf::testing {

// What a finished program left behind.
struct ProgramRun {
  int exit_status = -1;  // -1 when it was ended by a signal
  int signal = 0;        // the signal that ended it, else 0
  std::string out;       // standard output
  std::string err;       // standard error
};

// A change to the environment the program inherits: set `name` to `value`,
// or remove it when `value` is empty.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

// Starts `path` with `args` (after the program name) and standard input
// from /dev/null, reads both output streams until they close and waits for
// the program to end. Fails the calling test (and gives exit_status -1) if
// the program cannot be started.
ProgramRun run_program(const std::string& path, const std::vector<std::string>& args,
                       const std::vector<EnvChange>& env = {});

}  // namespace wf::testing
