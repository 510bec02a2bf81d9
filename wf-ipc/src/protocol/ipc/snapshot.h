// The whole state of a node at one moment (`Snapshot`): the answer to hello.
// Everything that changes later reaches the front end as events.
//
// Readers and writers follow the rules of every service record (see
// ipc/peer_info.h). All functions are pure and safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/peer_info.h"
#include "ipc/pending_offer.h"
#include "ipc/transfer_snapshot.h"
#include "ipc/update_status.h"
#include "json/value.h"
#include "json/writer.h"
#include "store/config.h"
#include "util/result.h"

namespace wf {

// Conversation id (a device id or "everyone") to its number of unread
// entries. Kept sorted so that the same state is always written the same way.
using UnreadCounts = std::map<std::string, std::uint32_t>;

struct Snapshot {
  std::string device_id;
  std::string fingerprint;
  std::string version;         // of the program that runs the node
  std::uint16_t tcp_port = 0;  // where the node listens, which may differ from config's
  Config config;
  std::vector<PeerInfo> peers;  // in device-list order
  std::vector<TransferSnapshot> transfers;
  std::vector<PendingOffer> offers;
  UnreadCounts unread;
  UpdateStatus update;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Every key required but update (absent: the default status; null refused).
// config is read by config_from_json; unread is an object whose values are
// unsigned 32-bit integers, a conversation given twice keeping its later
// count. The array form holds nine or ten values.
Result<Snapshot> snapshot_from_content(const json::Value& v);

void write_snapshot(json::Writer& w, const Snapshot& snapshot);

}  // namespace wf
