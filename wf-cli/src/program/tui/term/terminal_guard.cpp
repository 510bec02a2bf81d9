#include "tui/term/terminal_guard.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <exception>
#include <string>

#include "tui/term/input_decoder.h"

namespace wf::term {

namespace {

constexpr std::array<int, 9> kFatalSignals = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV,
                                              SIGBUS,  SIGFPE, SIGILL, SIGABRT};

// What the hooks need, set before they are installed. A hook may run on
// any thread at any moment, so it reads only these and makes only
// async-signal-safe calls.
struct Saved {
  termios settings{};
  int in_fd = -1;
  int out_fd = -1;
  volatile sig_atomic_t armed = 0;
};
Saved g_saved;
std::array<struct sigaction, kFatalSignals.size()> g_previous{};
std::terminate_handler g_previous_terminate = nullptr;

// The bytes that undo the screen: bracketed paste off too, so that the
// shell the person returns to does not receive pastes wrapped in markers.
const std::string& undo_bytes() {
  static const std::string bytes = std::string(kBracketedPasteOff) +
                                   std::string(kLeaveAlternateScreen) + std::string(kShowCursor);
  return bytes;
}

void emergency_restore() {
  if (g_saved.armed == 0) return;
  g_saved.armed = 0;
  ::tcsetattr(g_saved.in_fd, TCSANOW, &g_saved.settings);
  const std::string& bytes = undo_bytes();
  [[maybe_unused]] ssize_t n = ::write(g_saved.out_fd, bytes.data(), bytes.size());
}

void on_fatal_signal(int sig) {
  emergency_restore();
  // Ends the process the way the signal would have (core dump and all)
  // once this handler returns.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void on_terminate() {
  emergency_restore();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void install_hooks() {
  (void)undo_bytes();  // built now, not inside a signal handler
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    ::sigaction(kFatalSignals[i], &sa, &g_previous[i]);
  }
  g_previous_terminate = std::set_terminate(on_terminate);
}

void remove_hooks() {
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    ::sigaction(kFatalSignals[i], &g_previous[i], nullptr);
  }
  std::set_terminate(g_previous_terminate);
}

}  // namespace

Status TerminalGuard::prepare(int in_fd, int out_fd) {
  if (::tcgetattr(in_fd, &g_saved.settings) != 0) return Error::last_os_error();
  g_saved.in_fd = in_fd;
  g_saved.out_fd = out_fd;
  out_fd_ = out_fd;
  install_hooks();
  prepared_ = true;
  g_saved.armed = 1;
  if (Status s = raw_.enable(in_fd); !s) {
    (void)restore();
    return s;
  }
  if (Status s = write_all(out_fd, kEnterAlternateScreen); !s) {
    (void)restore();
    return s;
  }
  return ok_status();
}

Status TerminalGuard::restore() {
  if (!prepared_) return ok_status();
  prepared_ = false;
  g_saved.armed = 0;
  remove_hooks();
  Status raw = raw_.disable();
  const std::string bytes = std::string(kLeaveAlternateScreen) + std::string(kShowCursor);
  Status written = write_all(out_fd_, bytes);
  return raw ? written : raw;
}

}  // namespace wf::term
