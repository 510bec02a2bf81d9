#include "store/config.h"

#include "json/writer.h"
#include "store/dirs.h"
#include "store/helpers.h"
#include "store/host_name.h"
#include "store/lower_case.h"
#include "store/record_file.h"
#include "util/utf8.h"

namespace wf {

namespace {

using json::Presence;

constexpr json::FieldSpec kConfigFields[] = {
    {kConfigKeys[0], Presence::Defaulted},  {kConfigKeys[1], Presence::Defaulted},
    {kConfigKeys[2], Presence::Defaulted},  {kConfigKeys[3], Presence::Defaulted},
    {kConfigKeys[4], Presence::Defaulted},  {kConfigKeys[5], Presence::Defaulted},
    {kConfigKeys[6], Presence::Defaulted},  {kConfigKeys[7], Presence::Defaulted},
    {kConfigKeys[8], Presence::Defaulted},  {kConfigKeys[9], Presence::Defaulted},
    {kConfigKeys[10], Presence::Defaulted}, {kConfigKeys[11], Presence::Defaulted},
    {kConfigKeys[12], Presence::Defaulted}, {kConfigKeys[13], Presence::Defaulted},
};
constexpr json::RecordSpec kConfigSpec = {"struct Config", kConfigFields};

// Takes `suffix` off the end of `text` as often as it stands there.
void strip_suffixes(std::string& text, std::string_view suffix) {
  while (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
}

// True when `v` gives every field, so that no default is needed.
bool gives_every_field(const json::Value& v) {
  if (v.is_array()) return v.as_array().size() >= kConfigKeys.size();
  if (!v.is_object()) return false;
  for (std::string_view key : kConfigKeys) {
    if (v.find(key) == nullptr) return false;
  }
  return true;
}

}  // namespace

Result<PhotoFormat> read_photo_format(const json::Value& v, json::UnitValue accept) {
  return json::read_enum<PhotoFormat>(v, kPhotoFormatNames, accept);
}

Result<ChatStyle> read_chat_style(const json::Value& v, json::UnitValue accept) {
  return json::read_enum<ChatStyle>(v, kChatStyleNames, accept);
}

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

void write_config(json::Writer& w, const Config& c) {
  w.begin_object();
  w.field("display_name", c.display_name);
  w.field("technical_name", c.technical_name);
  w.field("download_dir", c.download_dir);
  w.field("auto_accept", c.auto_accept);
  w.field("play_sounds", c.play_sounds);
  w.field("show_notifications", c.show_notifications);
  w.field("start_at_login", c.start_at_login);
  w.field_u64("tcp_port", c.tcp_port);
  w.field_u64("udp_port", c.udp_port);
  w.key("manual_peers");
  w.strings(c.manual_peers);
  w.key("beacon_targets");
  w.strings(c.beacon_targets);
  w.field("photo_format", photo_format_name(c.photo_format));
  w.field("check_for_updates", c.check_for_updates);
  w.field("chat_style", chat_style_name(c.chat_style));
  w.end_object();
}

Status save_config(const std::string& data_dir, const Config& config) {
  return save_record_file(join_path(data_dir, "config.json"), config_to_json(config),
                          [](std::string_view old) { return config_from_text(old).ok(); });
}

Result<Config> config_from_json(const json::Value& v, json::UnitValue accept) {
  // The defaults ask the system for names; only a record with a missing
  // field needs them.
  Config c = gives_every_field(v) ? Config{} : default_config();
  WF_TRY(json::read_record(v, kConfigSpec, [&](std::size_t i, const json::Value& f) -> Status {
    switch (i) {
      case 0: return json::assign(json::read_string(f), c.display_name);
      case 1: return json::assign(json::read_string(f), c.technical_name);
      case 2: return json::assign(json::read_string(f), c.download_dir);
      case 3: return json::assign(json::read_bool(f), c.auto_accept);
      case 4: return json::assign(json::read_bool(f), c.play_sounds);
      case 5: return json::assign(json::read_bool(f), c.show_notifications);
      case 6: return json::assign(json::read_bool(f), c.start_at_login);
      case 7: return json::assign(json::read_u16(f), c.tcp_port);
      case 8: return json::assign(json::read_u16(f), c.udp_port);
      case 9: return json::assign(json::read_strings(f), c.manual_peers);
      case 10: return json::assign(json::read_strings(f), c.beacon_targets);
      case 11: return json::assign(read_photo_format(f, accept), c.photo_format);
      case 12: return json::assign(json::read_bool(f), c.check_for_updates);
      default: return json::assign(read_chat_style(f, accept), c.chat_style);
    }
  }));
  return c;
}

Result<Config> config_from_text(std::string_view text) {
  WF_TRY_ASSIGN(json::Value v, parse_record_text(text));
  return config_from_json(v, json::UnitValue::NullOnly);
}

}  // namespace wf
