#include "ipc/peer_info.h"

#include "json/fields.h"

namespace wf {

template <>
struct json::Fields<PeerInfo> {
  static constexpr std::string_view kExpecting = "struct PeerInfo";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("id", r.id);
    f("name", r.name);
    f("device_name", r.device_name, Presence::Defaulted);
    f("tech", r.tech);
    f("os", r.os);
    f("kind", r.kind, kDeviceKindNames);
    f("ver", r.ver);
    f("host", r.host);
    f("port", r.port);
    f("online", r.online);
    f("last_seen", r.last_seen);
    f("pinned", r.pinned, Presence::Defaulted);
    f("blocked", r.blocked, Presence::Defaulted);
    f("files", r.files, kFilePolicyNames, Presence::Defaulted);
  }
};

std::optional<std::size_t> peer_info_field_from_key(std::string_view key) {
  return json::field_index(json::record_spec<PeerInfo>(), key);
}

Result<PeerInfo> peer_info_from_content(const json::Value& v) { return json::read_as<PeerInfo>(v); }

Result<std::vector<PeerInfo>> peer_infos_from_content(const json::Value& v) {
  return json::read_as<std::vector<PeerInfo>>(v);
}

void write_peer_info(json::Writer& w, const PeerInfo& p) { json::write_as(w, p); }

}  // namespace wf
