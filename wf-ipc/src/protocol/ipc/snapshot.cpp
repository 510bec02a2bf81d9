#include "ipc/snapshot.h"

#include "ipc/record_codecs.h"
#include "json/fields.h"

namespace wf {

template <>
struct json::Fields<Snapshot> {
  static constexpr std::string_view kExpecting = "struct Snapshot";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("device_id", r.device_id);
    f("fingerprint", r.fingerprint);
    f("version", r.version);
    f("tcp_port", r.tcp_port);
    f("config", r.config, record_codecs::kConfig);
    f("peers", r.peers, record_codecs::kPeerInfo);
    f("transfers", r.transfers, record_codecs::kTransferSnapshot);
    f("offers", r.offers, record_codecs::kPendingOffer);
    f("unread", r.unread);
    f("update", r.update, record_codecs::kUpdateStatus, Presence::Defaulted);
  }
};

std::optional<std::size_t> snapshot_field_from_key(std::string_view key) {
  return json::field_index(json::record_spec<Snapshot>(), key);
}

Result<Snapshot> snapshot_from_content(const json::Value& v) { return json::read_as<Snapshot>(v); }

void write_snapshot(json::Writer& w, const Snapshot& s) { json::write_as(w, s); }

}  // namespace wf
