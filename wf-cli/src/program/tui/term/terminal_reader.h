// The terminal reader: reads the terminal's bytes on a thread of its own,
// decodes them and hands every event to the screen, and reports resizes
// (SIGWINCH) as events too.
#pragma once

#include <functional>

#include "tui/term/terminal_event.h"

namespace wf::term {

// Receives each event; returns false once nobody listens any more.
using EventSink = std::function<bool(TerminalEvent)>;

// Reads `in_fd` until a read fails for a reason other than a signal, the
// input ends, or `sink` returns false. A lone ESC becomes the Esc key after
// a short pause. Resizes are reported with the size of `size_fd`.
// Blocking; meant as the body of the reader thread.
void read_terminal_events(int in_fd, int size_fd, const EventSink& sink);

// Starts read_terminal_events on a detached thread. Installs the SIGWINCH
// handler first.
void start_terminal_reader(int in_fd, int size_fd, EventSink sink);

}  // namespace wf::term
