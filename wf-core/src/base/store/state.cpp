#include "store/state.h"

#include "json/writer.h"
#include "store/dirs.h"
#include "store/record_file.h"

namespace wf {

namespace {

using json::Presence;

constexpr json::FieldSpec kSeenPeerFields[] = {
    {"name", Presence::Required},     {"tech", Presence::Required},
    {"os", Presence::Required},       {"kind", Presence::Defaulted},
    {"ver", Presence::Required},      {"host", Presence::Required},
    {"port", Presence::Required},     {"last_seen", Presence::Required},
    {"alias", Presence::Defaulted},   {"pinned", Presence::Defaulted},
    {"blocked", Presence::Defaulted}, {"files", Presence::Defaulted},
};
constexpr json::RecordSpec kSeenPeerSpec = {"struct SeenPeer", kSeenPeerFields};

constexpr json::FieldSpec kStateFields[] = {
    {"last_read", Presence::Defaulted},
    {"peers_seen", Presence::Defaulted},
};
constexpr json::RecordSpec kStateSpec = {"struct State", kStateFields};

// A JSON object read as a map whose values read with `element`; a key given
// twice keeps its later value.
template <class T, class F>
Result<std::unordered_map<std::string, T>> read_map(const json::Value& v, F&& element) {
  if (!v.is_object()) return json::invalid_type(v, "a map");
  std::unordered_map<std::string, T> out;
  for (const auto& [key, value] : v.as_object()) {
    auto r = element(value);
    if (!r) return std::move(r).error();
    out.insert_or_assign(key, std::move(r).value());
  }
  return out;
}

void write_seen_peer(json::Writer& w, const SeenPeer& p) {
  w.begin_object();
  w.field("name", p.name);
  w.field("tech", p.tech);
  w.field("os", p.os);
  w.field("kind", device_kind_name(p.kind));
  w.field("ver", p.ver);
  w.field("host", p.host);
  w.field_u64("port", p.port);
  w.field_i64("last_seen", p.last_seen);
  // The user's choices are written only when they differ from the default.
  if (!p.alias.empty()) w.field("alias", p.alias);
  if (p.pinned) w.field("pinned", true);
  if (p.blocked) w.field("blocked", true);
  if (p.files != FilePolicy::FollowSettings) w.field("files", file_policy_name(p.files));
  w.end_object();
}

}  // namespace

Result<FilePolicy> read_file_policy(const json::Value& v, json::UnitValue accept) {
  return json::read_enum<FilePolicy>(v, kFilePolicyNames, accept);
}

Result<LastRead> read_last_read(const json::Value& v) {
  return read_map<std::int64_t>(v, json::read_i64);
}

Result<SeenPeer> read_seen_peer(const json::Value& v) {
  SeenPeer p;
  WF_TRY(json::read_record(v, kSeenPeerSpec, [&](std::size_t i, const json::Value& f) -> Status {
    switch (i) {
      case 0: return json::assign(json::read_string(f), p.name);
      case 1: return json::assign(json::read_string(f), p.tech);
      case 2: return json::assign(json::read_string(f), p.os);
      case 3: return json::assign(read_device_kind(f, json::UnitValue::NullOnly), p.kind);
      case 4: return json::assign(json::read_string(f), p.ver);
      case 5: return json::assign(json::read_string(f), p.host);
      case 6: return json::assign(json::read_u16(f), p.port);
      case 7: return json::assign(json::read_i64(f), p.last_seen);
      case 8: return json::assign(json::read_string(f), p.alias);
      case 9: return json::assign(json::read_bool(f), p.pinned);
      case 10: return json::assign(json::read_bool(f), p.blocked);
      default: return json::assign(read_file_policy(f, json::UnitValue::NullOnly), p.files);
    }
  }));
  return p;
}

Result<PeersSeen> read_peers_seen(const json::Value& v) {
  return read_map<SeenPeer>(v, read_seen_peer);
}

Result<State> state_from_json(const json::Value& v) {
  State s;
  WF_TRY(json::read_record(v, kStateSpec, [&](std::size_t i, const json::Value& f) -> Status {
    if (i == 0) return json::assign(read_last_read(f), s.last_read);
    return json::assign(read_peers_seen(f), s.peers_seen);
  }));
  return s;
}

Result<State> state_from_text(std::string_view text) {
  WF_TRY_ASSIGN(json::Value v, parse_record_text(text));
  return state_from_json(v);
}

std::string state_to_json(const State& s) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  w.begin_object();
  w.key("last_read");
  w.begin_object();
  for (const auto& [conv, ts] : s.last_read) w.field_i64(conv, ts);
  w.end_object();
  w.key("peers_seen");
  w.begin_object();
  for (const auto& [id, peer] : s.peers_seen) {
    w.key(id);
    write_seen_peer(w, peer);
  }
  w.end_object();
  w.end_object();
  return out;
}

Status save_state(const std::string& data_dir, const State& state) {
  return save_record_file(join_path(data_dir, "state.json"), state_to_json(state),
                          [](std::string_view old) { return state_from_text(old).ok(); });
}

}  // namespace wf
