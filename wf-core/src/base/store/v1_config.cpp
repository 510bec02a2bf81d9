/*
 * Finds, reads and applies the settings file of an older layout, in that order. The path is worked
 * out from the text of the folder name alone, and the file's text becomes a record whose members
 * are all optional. Applying it overwrites a config that is already filled in: a single value that
 * is absent or fails its check leaves the config's own in place, while the list of manual peers is
 * rebuilt from nothing.
 */
#include "store/v1_config.h"

#include "json/fields.h"
#include "store/dirs.h"
#include "store/ids_and_text.h"
#include "store/record_file.h"
#include "util/utf8.h"

namespace wf {

// Only read: the older file is never written.
template <>
inline constexpr auto json::fields<V1> = json::Record{
    "struct V1",
    field("displayName", &V1::display_name, Presence::Optional),
    field("technicalName", &V1::technical_name, Presence::Optional),
    field("downloadDir", &V1::download_dir, Presence::Optional),
    field("autoAccept", &V1::auto_accept, Presence::Optional),
    field("playSounds", &V1::play_sounds, Presence::Optional),
    field("showNotifications", &V1::show_notifications, Presence::Optional),
    field("manualPeers", &V1::manual_peers, Presence::Optional),
};

namespace {

bool blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

}  // namespace

Result<V1> v1_from_text(std::string_view text) {
  WF_TRY_ASSIGN(json::Value v, parse_record_text(text));
  // The array form holds every field, even those that may be null.
  const json::RecordSpec& spec = json::record_spec<V1>();
  // The expected length comes from the field table, so a field added there also changes which
  // arrays are accepted.
  if (v.is_array() && v.as_array().size() != spec.fields.size()) {
    return json::invalid_length(v.as_array().size(), json::array_expecting(spec));
  }
  return json::read_as<V1>(v);
}

std::optional<std::string> v1_config_path(std::string_view data_dir) {
  std::string_view p = data_dir;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return std::nullopt;  // the root folder, or no path at all
  // For "/a/b/" the parent is "/a". For "/a" nothing is left before the slash, and "/" is put back
  // so that the path does not become relative.
  const std::size_t slash = p.find_last_of('/');
  std::string_view parent;
  if (slash != std::string_view::npos) {
    parent = p.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) parent = "/";
  }
  return join_path(parent, "config.json");
}

void apply_v1(const V1& v1, Config& c) {
  if (v1.display_name && !blank(*v1.display_name)) c.display_name = *v1.display_name;
  // An invalid name is skipped, not repaired, so one already derived from the initial name stays.
  if (v1.technical_name && is_valid_ident(*v1.technical_name))
    c.technical_name = *v1.technical_name;
  if (v1.download_dir && !blank(*v1.download_dir)) c.download_dir = *v1.download_dir;
  // The test is for presence, not truth: a stored false must still replace a true.
  if (v1.auto_accept) c.auto_accept = *v1.auto_accept;
  if (v1.play_sounds) c.play_sounds = *v1.play_sounds;
  if (v1.show_notifications) c.show_notifications = *v1.show_notifications;
  c.manual_peers.clear();
  if (v1.manual_peers) {
    for (const std::string& entry : *v1.manual_peers) {
      // Validation only: the default port is a placeholder and is dropped.
      if (auto hp = parse_host_port(entry, 1)) c.manual_peers.push_back(std::move(hp->host));
    }
  }
}

}  // namespace wf
