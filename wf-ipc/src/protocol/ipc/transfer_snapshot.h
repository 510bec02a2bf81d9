// The progress of one transfer as front ends see it (`TransferSnapshot`),
// with where it stands (`TransferState`). The node keeps one per transfer
// in its transfer table; the snapshot and the transfer event carry copies.
//
// Readers and writers follow the rules of every service record (see
// ipc/peer_info.h). All functions are pure and safe for concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "store/chat_entry.h"
#include "util/result.h"

namespace wf {

// The order carries meaning: Interrupted and every later value mean the
// transfer is not moving; Done and every later value mean it is finished.
enum class TransferState : std::uint8_t {
  Queued,
  Connecting,
  Waiting,
  Active,
  Interrupted,
  Done,
  Failed,
  Rejected,
  Canceled,
};
inline constexpr std::array<std::string_view, 9> kTransferStateNames = {
    "queued", "connecting", "waiting",  "active",  "interrupted",
    "done",   "failed",     "rejected", "canceled"};

inline std::string_view transfer_state_name(TransferState s) {
  return kTransferStateNames[static_cast<std::size_t>(s)];
}
// The name printed for people: "Queued", "Connecting", ... "Canceled".
std::string_view transfer_state_display_name(TransferState s);

struct TransferSnapshot {
  std::string tid;
  Direction dir = Direction::Out;  // in: this device receives
  std::string peer_id;
  std::string peer_name;
  std::string label;
  std::uint64_t total_bytes = 0;
  std::uint64_t done_bytes = 0;
  std::uint32_t file_count = 0;
  std::uint32_t files_done = 0;
  std::string current_file;  // empty when none
  std::uint64_t bps = 0;     // current rate, bytes per second
  TransferState state = TransferState::Queued;
  std::optional<std::string> error;  // why it stopped
  std::vector<std::string> paths;    // local paths of the top-level items
  std::int64_t started_at = 0;       // milliseconds since the Unix epoch
  // When an interrupted outgoing transfer is tried again at the latest
  // (milliseconds since the Unix epoch); none when it is not waiting to.
  std::optional<std::int64_t> retry_at;

  friend bool operator==(const TransferSnapshot&, const TransferSnapshot&) = default;
};

// Every key required but error and retry_at (absent or null: none) and
// paths (absent: empty; null refused). state is its name, or a one-member
// object whose key is the name and whose value is null or an empty object. The array form holds 15
// values, or 16 with retry_at. retry_at is written only when it holds a time, so a transfer that
// waits for no retry is written as before the key existed.
Result<TransferSnapshot> transfer_snapshot_from_content(const json::Value& v);

void write_transfer_snapshot(json::Writer& w, const TransferSnapshot& t);

}  // namespace wf
