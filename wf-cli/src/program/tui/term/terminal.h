// The terminal itself: raw mode, the alternate screen, its size, and
// writing frames to it.
//
// Raw mode is switched with termios on the terminal's descriptor; the
// settings found before are kept so that leaving raw mode puts back exactly
// what the user had. Errors are values; nothing here prints.
// External synchronization required.
#pragma once

#include <termios.h>

#include <optional>
#include <string_view>

#include "store/atomic_file.h"
#include "tui/term/frame_writer.h"
#include "tui/term/surface.h"
#include "util/result.h"

namespace wf::term {

inline constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The terminal's size in cells, from the descriptor `fd`.
Result<Size> terminal_size(int fd);

// Frames and escapes go out through the store's write_all: it goes on after
// a short write, repeats an interrupted one, and fails with kind WriteZero on
// a write that takes no byte instead of trying again for ever.
using wf::write_all;

// Raw mode on one terminal: no echo, no line editing, no signal keys, no
// output processing; reads return each byte as it comes.
class RawMode {
 public:
  RawMode() = default;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode() { (void)disable(); }

  // Keeps the current settings of `fd` and switches it to raw mode. Doing
  // it again while on keeps the first saved settings.
  Status enable(int fd);
  // Puts back the settings found by enable(); nothing when it is off.
  Status disable();
  bool enabled() const { return saved_.has_value(); }

 private:
  int fd_ = -1;
  std::optional<termios> saved_;
};

// The drawing side of a terminal: frames go out as the differences from
// the previous one.
class Terminal {
 public:
  explicit Terminal(int out_fd) : fd_(out_fd) {}

  // A blank surface of the terminal's current size.
  Result<Surface> new_frame() const;
  // Writes what changed since the previous frame.
  Status draw(const Surface& frame);
  // The next draw repaints everything.
  void invalidate() { writer_.invalidate(); }

 private:
  int fd_;
  FrameWriter writer_;
};

}  // namespace wf::term
