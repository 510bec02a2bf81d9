// Settings that tests give the programs through environment variables. A
// variable that is unset, empty or not exactly what its reader takes gives
// nothing, and the program keeps its own value.
//
// Safe to call from any thread, as long as nothing changes the environment
// at the same time.
#pragma once

#include <chrono>
#include <optional>

namespace wf::platform {

// The whole number of seconds, from 1 to `most`, that the environment
// variable `name` holds (decimal digits only); nothing otherwise.
std::optional<std::chrono::seconds> seconds_setting(const char* name, long most);

}  // namespace wf::platform
