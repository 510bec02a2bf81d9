// What `wf` writes before each line of a command's progress on the terminal:
// back to the start of the line, then clear it, so that each figure replaces
// the one before.
#pragma once

#include <string>

namespace wf::testing {

inline const std::string kClearLine = "\r\x1b[2K";

}  // namespace wf::testing
