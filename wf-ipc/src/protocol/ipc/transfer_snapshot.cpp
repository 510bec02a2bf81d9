/*
 * Reads and writes TransferSnapshot through one field table shared by both directions, and gives
 * the capitalised state names, kept apart from the lower-case ones used in JSON.
 */
#include "ipc/transfer_snapshot.h"

#include "json/fields.h"

namespace wf {

// A field's position is its place in the array form. retry_at, the sixteenth, has to stay last so
// that arrays of 15 values still read; error, the thirteenth, needs a null there when there is
// none.
template <>
inline constexpr auto json::fields<TransferSnapshot> = json::Record{
    "struct TransferSnapshot",
    field("tid", &TransferSnapshot::tid),
    field("dir", &TransferSnapshot::dir, kDirectionNames),
    field("peer_id", &TransferSnapshot::peer_id),
    field("peer_name", &TransferSnapshot::peer_name),
    field("label", &TransferSnapshot::label),
    field("total_bytes", &TransferSnapshot::total_bytes),
    field("done_bytes", &TransferSnapshot::done_bytes),
    field("file_count", &TransferSnapshot::file_count),
    field("files_done", &TransferSnapshot::files_done),
    field("current_file", &TransferSnapshot::current_file),
    field("bps", &TransferSnapshot::bps),
    field("state", &TransferSnapshot::state, kTransferStateNames),
    field("error", &TransferSnapshot::error, Presence::Optional),
    field("paths", &TransferSnapshot::paths, Presence::Defaulted),
    field("started_at", &TransferSnapshot::started_at),
    field("retry_at", &TransferSnapshot::retry_at, Presence::Optional, Added{}),
};

namespace {

// Indexed by the value of TransferState, so it must keep the enum's order: Interrupted is 4 and
// picks the fifth name. One name too few would still compile and leave the last entry empty.
constexpr std::array<std::string_view, 9> kTransferStateDisplayNames = {
    "Queued", "Connecting", "Waiting",  "Active",  "Interrupted",
    "Done",   "Failed",     "Rejected", "Canceled"};

}  // namespace

std::string_view transfer_state_display_name(TransferState s) {
  // The index is not range-checked: s must be one of the nine enumerators.
  return kTransferStateDisplayNames[static_cast<std::size_t>(s)];
}

Result<TransferSnapshot> transfer_snapshot_from_content(const json::Value& v) {
  return json::read_as<TransferSnapshot>(v);
}

void write_transfer_snapshot(json::Writer& w, const TransferSnapshot& t) { json::write_as(w, t); }

}  // namespace wf
