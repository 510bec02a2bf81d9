/*
 * Turns the saved state into JSON text and back through one pair of field tables that reading and
 * writing share, so a key changed in a table changes in both directions. Loading parses the text
 * to a single JSON value and reads the record from that. A save renders the whole state in memory
 * before it hands the text on to replace the file.
 */
#include "store/state.h"

#include "json/fields.h"
#include "store/dirs.h"
#include "store/record_file.h"

namespace wf {

// The user's choices (alias, pinned, blocked, files) are written only when
// they differ from the default.
template <>
inline constexpr auto json::fields<SeenPeer> = json::Record{
    "struct SeenPeer",
    field("name", &SeenPeer::name),
    field("tech", &SeenPeer::tech),
    field("os", &SeenPeer::os),
    field("kind", &SeenPeer::kind, kDeviceKindNames, Presence::Defaulted),
    field("ver", &SeenPeer::ver),
    field("host", &SeenPeer::host),
    field("port", &SeenPeer::port),
    field("last_seen", &SeenPeer::last_seen),
    field("alias", &SeenPeer::alias, Presence::Defaulted, OmitDefault{}),
    field("pinned", &SeenPeer::pinned, Presence::Defaulted, OmitDefault{}),
    field("blocked", &SeenPeer::blocked, Presence::Defaulted, OmitDefault{}),
    field("files", &SeenPeer::files, kFilePolicyNames, Presence::Defaulted, OmitDefault{}),
};

template <>
inline constexpr auto json::fields<State> = json::Record{
    "struct State",
    field("last_read", &State::last_read, Presence::Defaulted),
    field("peers_seen", &State::peers_seen, Presence::Defaulted),
};

Result<State> state_from_text(std::string_view text) {
  WF_TRY_ASSIGN(json::Value v, parse_record_text(text));
  // The file's enumerations take only null as the value of their one-member
  // object form.
  return json::read_as<State>(v, json::UnitValue::NullOnly);
}

std::string state_to_json(const State& s) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  json::write_as(w, s, json::WriteForm::Sparse);
  return out;
}

Status save_state(const std::string& data_dir, const State& state) {
  // The old file is tested with the full reader, not just a JSON parse, so a stricter
  // state_from_text() makes files it used to accept count as damaged at the next save.
  return save_record_file(join_path(data_dir, kStateFile), state_to_json(state),
                          [](std::string_view old) { return state_from_text(old).ok(); });
}

}  // namespace wf
