// Local time in tests: a fixed time zone for as long as a LocalZone lives,
// and a fixed "now" to compute times against.
#pragma once

#include <time.h>

#include <cstdint>

#include "scoped_env.h"

namespace wf::testing {

// 2025-02-05 12:00 UTC, a Wednesday.
inline constexpr std::int64_t kNow = 1738756800000;
inline constexpr std::int64_t kMinute = 60'000;
inline constexpr std::int64_t kDay = 86'400'000;

// Local time follows a POSIX TZ rule (no time zone files needed) for as
// long as it lives; UTC unless told.
class LocalZone {
 public:
  explicit LocalZone(const char* rule = "UTC0") {
    env_.set("TZ", rule);
    ::tzset();
  }

 private:
  struct Reload {
    ~Reload() { ::tzset(); }  // after env_ has put TZ back
  } reload_;
  ScopedEnv env_;
};

}  // namespace wf::testing
