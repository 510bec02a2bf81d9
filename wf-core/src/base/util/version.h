// The program's version, as `wf --version` prints it and as the in-process
// node announces it.
#pragma once

#include <string_view>

namespace wf {

inline constexpr std::string_view VERSION = "2.0.0-alpha.8";

}  // namespace wf
