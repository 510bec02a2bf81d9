// The saved state of a node, kept in the data folder's "state.json": when
// each conversation was last read, and every device the node has met
// (a saved device) with what it last announced and the user's choices.
//
// Reading is lenient (array forms, unknown keys skipped, defaults for the
// user's choices); writing leaves the default choices out.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/device_kind.h"
#include "util/result.h"

namespace wf {

// The saved state's file in the data folder.
inline constexpr std::string_view kStateFile = "state.json";

// How a device's file offers are treated: by the auto_accept setting,
// always accepted, or always asked.
enum class FilePolicy : std::uint8_t { FollowSettings, AlwaysAccept, AlwaysAsk };
inline constexpr std::array<std::string_view, 3> kFilePolicyNames = {"follow_settings",
                                                                     "always_accept", "always_ask"};

// One saved device. The first eight fields are what the device announced
// when last met; the last four are the user's choices.
struct SeenPeer {
  std::string name;
  std::string tech;
  std::string os;
  DeviceKind kind = DeviceKind::Computer;
  std::string ver;
  std::string host;  // IP address at which it was last met
  std::uint16_t port = 0;
  std::int64_t last_seen = 0;  // milliseconds since the Unix epoch
  std::string alias;           // empty: none
  bool pinned = false;
  bool blocked = false;
  FilePolicy files = FilePolicy::FollowSettings;

  friend bool operator==(const SeenPeer&, const SeenPeer&) = default;
};

// Whether the user gave the saved device something of its own: an alias,
// a pin or a file policy other than follow_settings (blocking aside).
inline bool set_by_user(const SeenPeer& peer) {
  return !peer.alias.empty() || peer.pinned || peer.files != FilePolicy::FollowSettings;
}

// Conversation id (a device id or "everyone") to the time it was last read.
using LastRead = std::unordered_map<std::string, std::int64_t>;
// Device id to saved device.
using PeersSeen = std::unordered_map<std::string, SeenPeer>;

struct State {
  LastRead last_read;
  PeersSeen peers_seen;

  friend bool operator==(const State&, const State&) = default;
};

// The whole text of "state.json": one value with only JSON white space
// around it. A key given twice in a map keeps the later value; a repeated
// field of a record fails; an enumeration is its name or a one-member
// object whose key is the name and whose value is null.
Result<State> state_from_text(std::string_view text);

// The text of "state.json": pretty, two-space indent, no line end after the
// closing brace; map members in the maps' own order.
std::string state_to_json(const State& state);

// Replaces "state.json" in `data_dir` atomically (mode 0600, flushed to disk
// before the rename). A file there that does not read as a saved state is
// kept beside it first (store/record_file.h). REQUIRES: no other save of
// the same file runs at the same time in this process (the node saves under
// its state lock).
Status save_state(const std::string& data_dir, const State& state);

}  // namespace wf
