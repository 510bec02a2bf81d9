#include "ipc/snapshot.h"

#include "json/record.h"

namespace wf {

namespace {

constexpr json::FieldSpec kSnapshotFields[] = {
    {"device_id"}, {"fingerprint"}, {"version"}, {"tcp_port"}, {"config"},
    {"peers"},     {"transfers"},   {"offers"},  {"unread"},   {"update", json::Presence::Defaulted},
};
constexpr json::RecordSpec kSnapshotSpec = {"struct Snapshot", kSnapshotFields};

Result<UnreadCounts> read_unread(const json::Value& v) {
  if (!v.is_object()) return json::invalid_type(v, "a map");
  UnreadCounts counts;
  for (const auto& [conv, count] : v.as_object()) {
    WF_TRY_ASSIGN(std::uint32_t n, json::read_u32(count));
    counts.insert_or_assign(conv, n);
  }
  return counts;
}

}  // namespace

std::optional<std::size_t> snapshot_field_from_key(std::string_view key) {
  return json::field_index(kSnapshotSpec, key);
}

Result<Snapshot> snapshot_from_content(const json::Value& v) {
  Snapshot s;
  WF_TRY(json::read_record(v, kSnapshotSpec, [&](std::size_t i, const json::Value& f) -> Status {
    switch (i) {
      case 0: return json::assign(json::read_string(f), s.device_id);
      case 1: return json::assign(json::read_string(f), s.fingerprint);
      case 2: return json::assign(json::read_string(f), s.version);
      case 3: return json::assign(json::read_u16(f), s.tcp_port);
      case 4: return json::assign(config_from_json(f), s.config);
      case 5: return json::assign(peer_infos_from_content(f), s.peers);
      case 6: return json::assign(transfer_snapshots_from_content(f), s.transfers);
      case 7: return json::assign(pending_offers_from_content(f), s.offers);
      case 8: return json::assign(read_unread(f), s.unread);
      default: return json::assign(update_status_from_content(f), s.update);
    }
  }));
  return s;
}

void write_snapshot(json::Writer& w, const Snapshot& s) {
  w.begin_object();
  w.field("device_id", s.device_id);
  w.field("fingerprint", s.fingerprint);
  w.field("version", s.version);
  w.field_u64("tcp_port", s.tcp_port);
  w.key("config");
  write_config(w, s.config);
  w.key("peers");
  json::write_array(w, s.peers, write_peer_info);
  w.key("transfers");
  json::write_array(w, s.transfers, write_transfer_snapshot);
  w.key("offers");
  json::write_array(w, s.offers, write_pending_offer);
  w.key("unread");
  w.begin_object();
  for (const auto& [conv, count] : s.unread) {
    w.key(conv);
    w.u64(count);
  }
  w.end_object();
  w.key("update");
  write_update_status(w, s.update);
  w.end_object();
}

}  // namespace wf
