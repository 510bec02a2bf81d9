#include "ipc/transfer_snapshot.h"

#include "json/record.h"

namespace wf {

namespace {

using json::Presence;

constexpr json::FieldSpec kTransferSnapshotFields[] = {
    {"tid"},         {"dir"},        {"peer_id"},    {"peer_name"},
    {"label"},       {"total_bytes"}, {"done_bytes"}, {"file_count"},
    {"files_done"},  {"current_file"}, {"bps"},      {"state"},
    {"error", Presence::Optional}, {"paths", Presence::Defaulted}, {"started_at"},
};
constexpr json::RecordSpec kTransferSnapshotSpec = {"struct TransferSnapshot",
                                                    kTransferSnapshotFields};

constexpr std::array<std::string_view, 9> kTransferStateDisplayNames = {
    "Queued", "Connecting", "Waiting", "Active", "Interrupted",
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
  return json::field_index(kTransferSnapshotSpec, key);
}

Result<TransferSnapshot> transfer_snapshot_from_content(const json::Value& v) {
  TransferSnapshot t;
  WF_TRY(json::read_record(v, kTransferSnapshotSpec,
                           [&](std::size_t i, const json::Value& f) -> Status {
    switch (i) {
      case 0: return json::assign(json::read_string(f), t.tid);
      case 1: return json::assign(read_direction(f), t.dir);
      case 2: return json::assign(json::read_string(f), t.peer_id);
      case 3: return json::assign(json::read_string(f), t.peer_name);
      case 4: return json::assign(json::read_string(f), t.label);
      case 5: return json::assign(json::read_u64(f), t.total_bytes);
      case 6: return json::assign(json::read_u64(f), t.done_bytes);
      case 7: return json::assign(json::read_u32(f), t.file_count);
      case 8: return json::assign(json::read_u32(f), t.files_done);
      case 9: return json::assign(json::read_string(f), t.current_file);
      case 10: return json::assign(json::read_u64(f), t.bps);
      case 11: return json::assign(transfer_state_from_content(f), t.state);
      case 12: return json::assign(json::read_optional<std::string>(f, json::read_string), t.error);
      case 13: return json::assign(json::read_strings(f), t.paths);
      default: return json::assign(json::read_i64(f), t.started_at);
    }
  }));
  return t;
}

Result<std::vector<TransferSnapshot>> transfer_snapshots_from_content(const json::Value& v) {
  return json::read_list<TransferSnapshot>(v, transfer_snapshot_from_content);
}

void write_transfer_snapshot(json::Writer& w, const TransferSnapshot& t) {
  w.begin_object();
  w.field("tid", t.tid);
  w.field("dir", direction_name(t.dir));
  w.field("peer_id", t.peer_id);
  w.field("peer_name", t.peer_name);
  w.field("label", t.label);
  w.field_u64("total_bytes", t.total_bytes);
  w.field_u64("done_bytes", t.done_bytes);
  w.field_u64("file_count", t.file_count);
  w.field_u64("files_done", t.files_done);
  w.field("current_file", t.current_file);
  w.field_u64("bps", t.bps);
  w.field("state", transfer_state_name(t.state));
  w.key("error");
  w.optional_string(t.error);
  w.key("paths");
  w.strings(t.paths);
  w.field_i64("started_at", t.started_at);
  w.end_object();
}

}  // namespace wf
