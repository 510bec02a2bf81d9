// Screen states for drawing tests: devices, entries and transfers with the
// fields the screen reads, a fixed "now" in a fixed time zone, and the rows
// of a drawn surface.
#pragma once

#include <time.h>

#include <string>
#include <vector>

#include "scoped_env.h"
#include "tui/state.h"
#include "tui/term/surface.h"

namespace wf::tui::testing {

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
  wf::testing::ScopedEnv env_;
};

inline PeerInfo device(std::string id, std::string name, bool online,
                       DeviceKind kind = DeviceKind::Computer) {
  PeerInfo p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.device_name = p.name;
  p.tech = "tech_" + p.id;
  p.os = "linux";
  p.host = "127.0.0.1";
  p.kind = kind;
  p.online = online;
  return p;
}

inline ChatEntry message(Direction dir, std::string conv, std::string sender, std::string text,
                         std::int64_t ts, bool delivered = false) {
  ChatEntry e;
  e.kind = EntryKind::Msg;
  e.dir = dir;
  e.conv = std::move(conv);
  e.sender_name = std::move(sender);
  e.text = std::move(text);
  e.ts = ts;
  e.mid = std::to_string(ts);
  e.delivered = delivered;
  return e;
}

inline TuiState base_state() {
  TuiState s;
  s.fingerprint = "abcd-efgh-ijkl";
  s.settings.display_name = "Kim";
  s.settings.technical_name = "kim";
  return s;
}

// The rows of `s` as a person reads them, trailing blanks removed.
inline std::vector<std::string> rows(const term::Surface& s) {
  std::vector<std::string> out;
  for (int y = 0; y < s.height(); ++y) {
    std::string row = s.row_text(y);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out.push_back(row);
  }
  return out;
}

}  // namespace wf::tui::testing
