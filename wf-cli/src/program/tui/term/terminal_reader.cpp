#include "tui/term/terminal_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "tui/term/input_decoder.h"
#include "tui/term/terminal.h"

namespace wf::term {

namespace {

// How long a lone ESC waits for the rest of a sequence: escape sequences
// arrive in one write, so a pause this long means the Esc key.
constexpr int kEscapeWaitMs = 30;

// The resize handler writes a byte to this pipe; the reader polls it
// beside the terminal. Set once, before the handler is installed.
int g_resize_pipe[2] = {-1, -1};

void on_resize(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_resize_pipe[1], &byte, 1);
  errno = saved;
}

void install_resize_handler() {
  if (g_resize_pipe[0] >= 0) return;
  if (::pipe2(g_resize_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_resize;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &sa, nullptr);
}

void drain_resize_pipe() {
  char bytes[64];
  while (::read(g_resize_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

bool deliver(std::vector<TerminalEvent>& events, const EventSink& sink) {
  for (TerminalEvent& e : events) {
    if (!sink(std::move(e))) return false;
  }
  events.clear();
  return true;
}

}  // namespace

void read_terminal_events(int in_fd, int size_fd, const EventSink& sink) {
  InputDecoder decoder;
  std::vector<TerminalEvent> events;
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {g_resize_pipe[0], POLLIN, 0}};
    const int nfds = g_resize_pipe[0] >= 0 ? 2 : 1;
    const int timeout = decoder.waiting() ? kEscapeWaitMs : -1;
    const int ready = platform::retry_on_eintr([&] { return ::poll(fds, nfds, timeout); });
    if (ready < 0) return;
    if (ready == 0) decoder.flush(events);
    if (nfds == 2 && (fds[1].revents & POLLIN) != 0) {
      drain_resize_pipe();
      if (auto size = terminal_size(size_fd))
        events.emplace_back(Resize{size->width, size->height});
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n =
          platform::retry_on_eintr([&] { return ::read(in_fd, buffer, sizeof buffer); });
      if (n < 0 && errno != EAGAIN) return;
      if (n == 0) return;  // the terminal is gone
      if (n > 0) decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)), events);
    }
    if (!deliver(events, sink)) return;
  }
}

void start_terminal_reader(int in_fd, int size_fd, EventSink sink) {
  install_resize_handler();
  std::thread([in_fd, size_fd, sink = std::move(sink)] {
    read_terminal_events(in_fd, size_fd, sink);
  }).detach();
}

}  // namespace wf::term
