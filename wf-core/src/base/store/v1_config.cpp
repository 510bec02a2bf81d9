#include "store/v1_config.h"

#include "json/record.h"
#include "store/dirs.h"
#include "store/helpers.h"
#include "store/record_file.h"
#include "util/utf8.h"

namespace wf {

namespace {

using json::Presence;

constexpr json::FieldSpec kV1Fields[] = {
    {"displayName", Presence::Optional},   {"technicalName", Presence::Optional},
    {"downloadDir", Presence::Optional},   {"autoAccept", Presence::Optional},
    {"playSounds", Presence::Optional},    {"showNotifications", Presence::Optional},
    {"manualPeers", Presence::Optional},
};
constexpr json::RecordSpec kV1Spec = {"struct V1", kV1Fields};

bool blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

}  // namespace

Result<V1> v1_from_text(std::string_view text) {
  WF_TRY_ASSIGN(json::Value v, parse_record_text(text));
  if (v.is_array() && v.as_array().size() != std::size(kV1Fields)) {
    return json::invalid_length(v.as_array().size(), "struct V1 with 7 elements");
  }
  V1 out;
  auto string = [](const json::Value& f) {
    return json::read_optional<std::string>(f, json::read_string);
  };
  auto flag = [](const json::Value& f) { return json::read_optional<bool>(f, json::read_bool); };
  WF_TRY(json::read_record(v, kV1Spec, [&](std::size_t i, const json::Value& f) -> Status {
    switch (i) {
      case 0: return json::assign(string(f), out.display_name);
      case 1: return json::assign(string(f), out.technical_name);
      case 2: return json::assign(string(f), out.download_dir);
      case 3: return json::assign(flag(f), out.auto_accept);
      case 4: return json::assign(flag(f), out.play_sounds);
      case 5: return json::assign(flag(f), out.show_notifications);
      default:
        return json::assign(json::read_optional<std::vector<std::string>>(f, json::read_strings),
                            out.manual_peers);
    }
  }));
  return out;
}

std::optional<std::string> v1_config_path(std::string_view data_dir) {
  std::string_view p = data_dir;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return std::nullopt;  // the root folder, or no path at all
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
  if (v1.technical_name && is_valid_ident(*v1.technical_name)) c.technical_name = *v1.technical_name;
  if (v1.download_dir && !blank(*v1.download_dir)) c.download_dir = *v1.download_dir;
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
