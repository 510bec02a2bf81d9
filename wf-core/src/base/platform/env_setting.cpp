/*
 * Reads a bounded number of seconds from the environment.
 */
#include "platform/env_setting.h"

#include <cstdlib>

namespace wf::platform {

std::optional<std::chrono::seconds> seconds_setting(const char* name, long most) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  char* end = nullptr;
  const long seconds = std::strtol(value, &end, 10);
  // Trailing characters such as the "s" in "5s" leave end short of the terminator, and an empty
  // result lets the caller keep its default.
  if (*end != '\0' || seconds < 1 || seconds > most) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace wf::platform
