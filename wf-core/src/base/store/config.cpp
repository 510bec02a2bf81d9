#include "store/config.h"

#include "json/fields.h"
#include "store/dirs.h"
#include "store/host_name.h"
#include "store/ids_and_text.h"
#include "store/lower_case.h"
#include "store/record_file.h"
#include "util/utf8.h"

namespace wf {

// Every field has a default: absent keys keep what the record held before
// reading.
template <>
inline constexpr auto json::fields<Config> = json::Record{
    "struct Config",
    field("display_name", &Config::display_name, Presence::Defaulted),
    field("technical_name", &Config::technical_name, Presence::Defaulted),
    field("download_dir", &Config::download_dir, Presence::Defaulted),
    field("auto_accept", &Config::auto_accept, Presence::Defaulted),
    field("play_sounds", &Config::play_sounds, Presence::Defaulted),
    field("show_notifications", &Config::show_notifications, Presence::Defaulted),
    field("start_at_login", &Config::start_at_login, Presence::Defaulted),
    field("tcp_port", &Config::tcp_port, Presence::Defaulted),
    field("udp_port", &Config::udp_port, Presence::Defaulted),
    field("manual_peers", &Config::manual_peers, Presence::Defaulted),
    field("beacon_targets", &Config::beacon_targets, Presence::Defaulted),
    field("photo_format", &Config::photo_format, kPhotoFormatNames, Presence::Defaulted),
    field("check_for_updates", &Config::check_for_updates, Presence::Defaulted),
    field("chat_style", &Config::chat_style, kChatStyleNames, Presence::Defaulted),
};

namespace {

// Takes `suffix` off the end of `text` as often as it stands there.
void strip_suffixes(std::string& text, std::string_view suffix) {
  while (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
}

// True when `v` gives every field, so that no default is needed.
bool gives_every_field(const json::Value& v) {
  const std::span<const json::FieldSpec> fields = json::record_spec<Config>().fields;
  if (v.is_array()) return v.as_array().size() >= fields.size();
  if (!v.is_object()) return false;
  for (const json::FieldSpec& field : fields) {
    if (v.find(field.key) == nullptr) return false;
  }
  return true;
}

}  // namespace

Config default_config_for(std::string_view host, const std::optional<std::string>& home) {
  Config c;
  std::string name = utf8_lossy(host);
  strip_suffixes(name, ".local");
  strip_suffixes(name, ".lan");
  std::string_view trimmed = trim_unicode_white_space(name);
  c.display_name = trimmed.empty() || trimmed == "localhost" ? "Computer" : std::string(trimmed);
  c.technical_name = sanitize_technical_name(to_lower_full(c.display_name));
  const std::string downloads = home ? join_path(*home, "Downloads") : std::string("Downloads");
  c.download_dir = utf8_lossy(join_path(downloads, "Wobblefern"));
  return c;
}

Config default_config() { return default_config_for(host_name(), home_dir()); }

std::string config_to_json(const Config& c) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  write_config(w, c);
  return out;
}

void write_config(json::Writer& w, const Config& c) { json::write_as(w, c); }

Status save_config(const std::string& data_dir, const Config& config) {
  return save_record_file(join_path(data_dir, kConfigFile), config_to_json(config),
                          [](std::string_view old) { return config_from_text(old).ok(); });
}

Result<Config> config_from_json(const json::Value& v, json::UnitValue accept) {
  // The defaults ask the system for names; only a record with a missing
  // field needs them.
  Config c = gives_every_field(v) ? Config{} : default_config();
  WF_TRY(json::read_fields(v, c, accept));
  return c;
}

Result<Config> config_from_text(std::string_view text) {
  WF_TRY_ASSIGN(json::Value v, parse_record_text(text));
  return config_from_json(v, json::UnitValue::NullOnly);
}

}  // namespace wf
