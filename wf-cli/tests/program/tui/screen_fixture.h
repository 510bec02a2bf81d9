// Screen states for drawing tests: devices, entries and transfers with the
// fields the screen reads, a fixed "now" in a fixed time zone (local_zone.h),
// the rows of a drawn surface, and the notices among them.
#pragma once

#include <string>
#include <vector>

#include "local_zone.h"
#include "tui/state.h"
#include "tui/term/surface.h"

namespace wf::tui::testing {

using wf::testing::kDay;
using wf::testing::kMinute;
using wf::testing::kNow;
using wf::testing::LocalZone;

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

inline std::string without_blanks(std::string text) {
  std::erase(text, ' ');
  return text;
}

// The notices in `pane` (the chat pane's rows, top down): each one's rows,
// from the row that starts with " ! " to its last indented one, joined
// without blanks (a path breaks between its folders with no blank to take
// away, so only this compares a notice with its text whatever the width).
inline std::vector<std::string> notices_in(const std::vector<std::string>& pane) {
  std::vector<std::string> out;
  for (const std::string& r : pane) {
    if (r.starts_with(" ! ")) {
      out.push_back(without_blanks(r.substr(3)));
    } else if (!out.empty() && r.starts_with("   ") && !without_blanks(r).empty()) {
      out.back() += without_blanks(r);
    } else if (!out.empty()) {
      break;
    }
  }
  return out;
}

}  // namespace wf::tui::testing
