#include "ipc/transfer_snapshot.h"

#include "json/fields.h"

namespace wf {

template <>
struct json::Fields<TransferSnapshot> {
  static constexpr std::string_view kExpecting = "struct TransferSnapshot";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("tid", r.tid);
    f("dir", r.dir, kDirectionNames);
    f("peer_id", r.peer_id);
    f("peer_name", r.peer_name);
    f("label", r.label);
    f("total_bytes", r.total_bytes);
    f("done_bytes", r.done_bytes);
    f("file_count", r.file_count);
    f("files_done", r.files_done);
    f("current_file", r.current_file);
    f("bps", r.bps);
    f("state", r.state, kTransferStateNames);
    f("error", r.error, Presence::Optional);
    f("paths", r.paths, Presence::Defaulted);
    f("started_at", r.started_at);
    f("retry_at", r.retry_at, Presence::Optional, json::Added{});
  }
};

namespace {

constexpr std::array<std::string_view, 9> kTransferStateDisplayNames = {
    "Queued", "Connecting", "Waiting",  "Active",  "Interrupted",
    "Done",   "Failed",     "Rejected", "Canceled"};

}  // namespace

std::string_view transfer_state_display_name(TransferState s) {
  return kTransferStateDisplayNames[static_cast<std::size_t>(s)];
}

Result<TransferState> transfer_state_from_str(std::string_view text) {
  return json::enum_from_name<TransferState>(text, kTransferStateNames);
}

Result<TransferState> transfer_state_from_content(const json::Value& v) {
  return json::read_enum<TransferState>(v, kTransferStateNames);
}

std::optional<std::size_t> transfer_snapshot_field_from_key(std::string_view key) {
  return json::field_index(json::record_spec<TransferSnapshot>(), key);
}

Result<TransferSnapshot> transfer_snapshot_from_content(const json::Value& v) {
  return json::read_as<TransferSnapshot>(v);
}

Result<std::vector<TransferSnapshot>> transfer_snapshots_from_content(const json::Value& v) {
  return json::read_as<std::vector<TransferSnapshot>>(v);
}

void write_transfer_snapshot(json::Writer& w, const TransferSnapshot& t) { json::write_as(w, t); }

}  // namespace wf
