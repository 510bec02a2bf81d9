// Prepares the terminal for the full screen and puts it back, on every way
// out: the normal end, an uncaught exception (std::terminate), and the
// signals that end a process (SIGTERM, SIGHUP, SIGINT, SIGQUIT) or report
// a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT). Only SIGKILL leaves
// the terminal as it was during the screen.
//
// One guard at a time per process: the hooks share one saved copy of the
// terminal's settings. External synchronization required.
#pragma once

#include "tui/term/terminal.h"
#include "util/result.h"

namespace wf::term {

class TerminalGuard {
 public:
  TerminalGuard() = default;
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;
  ~TerminalGuard() { (void)restore(); }

  // Installs the hooks, switches `in_fd` to raw mode and enters the
  // alternate screen on `out_fd`. On failure what was done is undone.
  Status prepare(int in_fd, int out_fd);
  // Leaves raw mode and the alternate screen, shows the cursor again, and
  // removes the hooks. Nothing when not prepared.
  Status restore();

 private:
  RawMode raw_;
  int out_fd_ = -1;
  bool prepared_ = false;
};

}  // namespace wf::term
