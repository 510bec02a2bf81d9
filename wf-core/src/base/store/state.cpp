#include "store/state.h"

#include "json/fields.h"
#include "store/dirs.h"
#include "store/record_file.h"

namespace wf {

// The user's choices (alias, pinned, blocked, files) are written only when
// they differ from the default.
template <>
struct json::Fields<SeenPeer> {
  static constexpr std::string_view kExpecting = "struct SeenPeer";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("name", r.name);
    f("tech", r.tech);
    f("os", r.os);
    f("kind", r.kind, kDeviceKindNames, Presence::Defaulted);
    f("ver", r.ver);
    f("host", r.host);
    f("port", r.port);
    f("last_seen", r.last_seen);
    f("alias", r.alias, Presence::Defaulted, OmitDefault{});
    f("pinned", r.pinned, Presence::Defaulted, OmitDefault{});
    f("blocked", r.blocked, Presence::Defaulted, OmitDefault{});
    f("files", r.files, kFilePolicyNames, Presence::Defaulted, OmitDefault{});
  }
};

template <>
struct json::Fields<State> {
  static constexpr std::string_view kExpecting = "struct State";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("last_read", r.last_read, Presence::Defaulted);
    f("peers_seen", r.peers_seen, Presence::Defaulted);
  }
};

namespace {

// The file's enumerations take only null as the value of their one-member
// object form.
constexpr json::UnitValue kAccept = json::UnitValue::NullOnly;

}  // namespace

Result<FilePolicy> read_file_policy(const json::Value& v, json::UnitValue accept) {
  return json::read_enum<FilePolicy>(v, kFilePolicyNames, accept);
}

Result<LastRead> read_last_read(const json::Value& v) {
  return json::read_as<LastRead>(v, kAccept);
}

Result<SeenPeer> read_seen_peer(const json::Value& v) {
  return json::read_as<SeenPeer>(v, kAccept);
}

Result<PeersSeen> read_peers_seen(const json::Value& v) {
  return json::read_as<PeersSeen>(v, kAccept);
}

Result<State> state_from_json(const json::Value& v) { return json::read_as<State>(v, kAccept); }

Result<State> state_from_text(std::string_view text) {
  WF_TRY_ASSIGN(json::Value v, parse_record_text(text));
  return state_from_json(v);
}

std::string state_to_json(const State& s) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  json::write_as(w, s, json::WriteForm::Sparse);
  return out;
}

Status save_state(const std::string& data_dir, const State& state) {
  return save_record_file(join_path(data_dir, kStateFile), state_to_json(state),
                          [](std::string_view old) { return state_from_text(old).ok(); });
}

}  // namespace wf
