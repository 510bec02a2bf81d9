// A device as front ends see it (`PeerInfo`): one row of the device list,
// made by the node from the saved device and carried by the snapshot, the
// peer reply and the peers event.
//
// Readers take parsed values under the rules of every service record: an
// object (keys matched exactly, unknown keys skipped whatever their value, a
// repeated key refused) or an array of the values in field order. Writers
// write the object form compactly, keys in field order, every key written.
// All functions are pure and safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "store/device_kind.h"
#include "store/state.h"
#include "util/result.h"

namespace wf {

struct PeerInfo {
  std::string id;
  std::string name;         // the user's alias when there is one, else device_name
  std::string device_name;  // the name the device announced
  std::string tech;
  std::string os;
  DeviceKind kind = DeviceKind::Computer;
  std::string ver;
  std::string host;  // the address at which it was last met
  std::uint16_t port = 0;
  bool online = false;         // a chat session with it is live
  std::int64_t last_seen = 0;  // milliseconds since the Unix epoch
  bool pinned = false;
  bool blocked = false;
  FilePolicy files = FilePolicy::FollowSettings;

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

// id, name, tech, os, kind, ver, host, port, online and last_seen are
// required; device_name defaults to "", pinned and blocked to false, files
// to follow_settings; null stands for no field. The array form holds 11 to
// 14 values.
Result<PeerInfo> peer_info_from_content(const json::Value& v);

void write_peer_info(json::Writer& w, const PeerInfo& peer);

}  // namespace wf
