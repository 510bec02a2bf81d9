// Turns frames into terminal output, writing only the cells that changed
// since the previous frame.
//
// The screen is redrawn whole on every turn of the loop; keeping the
// previous frame and sending only its differences keeps the bytes sent to
// the terminal proportional to what changed. Each render leaves the
// terminal with default attributes, so the next one can start from them.
// External synchronization required.
#pragma once

#include <optional>
#include <string>

#include "tui/term/surface.h"

namespace wf::term {

class FrameWriter {
 public:
  // The bytes that turn a terminal showing the previous frame into one
  // showing `next`, cursor included; `next` becomes the previous frame.
  // The first frame, and one of another size than the previous, clears the
  // screen and writes every cell that is not blank.
  std::string render(const Surface& next);

  // Forgets the previous frame, so the next render repaints everything
  // (after the terminal was disturbed by something else).
  void invalidate() { previous_.reset(); }

 private:
  std::optional<Surface> previous_;
  bool cursor_shown_ = true;  // a terminal shows its cursor until told otherwise
};

// The escape sequence that sets exactly `style` (attributes and colours
// reset first).
std::string sgr(const Style& style);

}  // namespace wf::term
