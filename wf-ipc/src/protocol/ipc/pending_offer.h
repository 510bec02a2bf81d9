// An incoming offer that waits for the user's answer (`PendingOffer`). The
// node lists it in its pending offers; the snapshot and the offer event
// carry copies.
//
// Readers and writers follow the rules of every service record (see
// ipc/peer_info.h). All functions are pure and safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "util/result.h"

namespace wf {

struct PendingOffer {
  std::string tid;
  std::string peer_id;    // the offering device
  std::string peer_name;  // its name as shown
  std::string label;
  std::uint64_t total_bytes = 0;
  std::uint32_t file_count = 0;

  friend bool operator==(const PendingOffer&, const PendingOffer&) = default;
};

// All six keys required; the array form holds exactly six values.
Result<PendingOffer> pending_offer_from_content(const json::Value& v);

void write_pending_offer(json::Writer& w, const PendingOffer& offer);

}  // namespace wf
