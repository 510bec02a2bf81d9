// Runs a program to its end and captures what it printed, for tests that
// check a command's output and exit status.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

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

// A program started in the background, for tests that talk to it while it
// runs. Its output goes to pipes that wait() reads. A program still running
// when its handle goes is killed and reaped, so no test leaves one behind.
// Move-only.
class RunningProgram {
 public:
  RunningProgram(RunningProgram&& other) noexcept;
  RunningProgram& operator=(RunningProgram&&) = delete;
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  ~RunningProgram();

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // Reads the program's output while it runs until its standard output
  // (or, with `from_err`, its standard error) holds `text`; false when the
  // stream closes or `timeout_ms` passes first. What was read so far stays
  // in out() and err() and in the ProgramRun of wait().
  bool wait_for_output(std::string_view text, int timeout_ms, bool from_err = false);
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // Sends `signal_number` to the program. REQUIRES: started().
  void send_signal(int signal_number) const;
  // Reads both output streams until they close and waits for the end of
  // the program. REQUIRES: started(); called once.
  ProgramRun wait();
  // The same, for `limit` at most: a program whose streams are still open
  // then fails the test, saying so and what it printed until then, and is
  // killed (the run says so in `signal`).
  ProgramRun wait(std::chrono::milliseconds limit);

 private:
  friend RunningProgram start_program(const std::string&, const std::vector<std::string>&,
                                      const std::vector<EnvChange>&);
  RunningProgram(int pid, platform::UniqueFd out_fd, platform::UniqueFd err_fd)
      : pid_(pid), out_fd_(std::move(out_fd)), err_fd_(std::move(err_fd)) {}

  int pid_ = -1;
  platform::UniqueFd out_fd_;
  platform::UniqueFd err_fd_;
  std::string out_;
  std::string err_;
};

// Starts `path` with `args` (after the program name), standard input from
// /dev/null and the environment changed by `env`. Fails the calling test
// (and gives a handle that is not started()) if it cannot be started.
RunningProgram start_program(const std::string& path, const std::vector<std::string>& args,
                             const std::vector<EnvChange>& env = {});

// Starts the program and waits for it: start_program, then wait(). Gives
// exit_status -1 when it cannot be started.
ProgramRun run_program(const std::string& path, const std::vector<std::string>& args,
                       const std::vector<EnvChange>& env = {});

}  // namespace wf::testing
