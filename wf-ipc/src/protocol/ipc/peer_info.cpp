#include "ipc/peer_info.h"

#include "json/record.h"

namespace wf {

namespace {

using json::Presence;

constexpr json::FieldSpec kPeerInfoFields[] = {
    {"id"},   {"name"},          {"device_name", Presence::Defaulted},
    {"tech"}, {"os"},            {"kind"},
    {"ver"},  {"host"},          {"port"},
    {"online"}, {"last_seen"},   {"pinned", Presence::Defaulted},
    {"blocked", Presence::Defaulted}, {"files", Presence::Defaulted},
};
constexpr json::RecordSpec kPeerInfoSpec = {"struct PeerInfo", kPeerInfoFields};

}  // namespace

std::optional<std::size_t> peer_info_field_from_key(std::string_view key) {
  return json::field_index(kPeerInfoSpec, key);
}

Result<PeerInfo> peer_info_from_content(const json::Value& v) {
  PeerInfo p;
  constexpr auto kAccept = json::UnitValue::NullOrEmptyObject;
  WF_TRY(json::read_record(v, kPeerInfoSpec, [&](std::size_t i, const json::Value& f) -> Status {
    switch (i) {
      case 0: return json::assign(json::read_string(f), p.id);
      case 1: return json::assign(json::read_string(f), p.name);
      case 2: return json::assign(json::read_string(f), p.device_name);
      case 3: return json::assign(json::read_string(f), p.tech);
      case 4: return json::assign(json::read_string(f), p.os);
      case 5: return json::assign(read_device_kind(f, kAccept), p.kind);
      case 6: return json::assign(json::read_string(f), p.ver);
      case 7: return json::assign(json::read_string(f), p.host);
      case 8: return json::assign(json::read_u16(f), p.port);
      case 9: return json::assign(json::read_bool(f), p.online);
      case 10: return json::assign(json::read_i64(f), p.last_seen);
      case 11: return json::assign(json::read_bool(f), p.pinned);
      case 12: return json::assign(json::read_bool(f), p.blocked);
      default: return json::assign(read_file_policy(f, kAccept), p.files);
    }
  }));
  return p;
}

Result<std::vector<PeerInfo>> peer_infos_from_content(const json::Value& v) {
  return json::read_list<PeerInfo>(v, peer_info_from_content);
}

void write_peer_info(json::Writer& w, const PeerInfo& p) {
  w.begin_object();
  w.field("id", p.id);
  w.field("name", p.name);
  w.field("device_name", p.device_name);
  w.field("tech", p.tech);
  w.field("os", p.os);
  w.field("kind", device_kind_name(p.kind));
  w.field("ver", p.ver);
  w.field("host", p.host);
  w.field_u64("port", p.port);
  w.field("online", p.online);
  w.field_i64("last_seen", p.last_seen);
  w.field("pinned", p.pinned);
  w.field("blocked", p.blocked);
  w.field("files", file_policy_name(p.files));
  w.end_object();
}

}  // namespace wf
