/*
 * Queries the terminal size, switches raw mode on and off, and sends frames through a writer that
 * remembers the previous one.
 */
#include "tui/term/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace wf::term {

Result<Size> terminal_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) {
    return Error::last_os_error().context("could not read the terminal size");
  }
  return Size{ws.ws_col, ws.ws_row};
}

Status RawMode::enable(int fd) {
  termios current{};
  if (::tcgetattr(fd, &current) != 0) return Error::last_os_error();
  termios raw = current;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return Error::last_os_error();
  // A repeated call reads settings that are already raw; saving those would lose the user's own.
  if (!saved_) {
    saved_ = current;
    fd_ = fd;
  }
  return ok_status();
}

Status RawMode::disable() {
  if (!saved_) return ok_status();
  const termios saved = *saved_;
  // Cleared before the restore is tried, so after a failure enabled() is false and the destructor
  // does not retry.
  saved_.reset();
  if (::tcsetattr(fd_, TCSANOW, &saved) != 0) return Error::last_os_error();
  return ok_status();
}

Result<Surface> Terminal::new_frame() const {
  WF_TRY_ASSIGN(const Size size, terminal_size(fd_));
  return Surface(size.width, size.height);
}

Status Terminal::draw(const Surface& frame) { return write_all(fd_, writer_.render(frame)); }

}  // namespace wf::term
