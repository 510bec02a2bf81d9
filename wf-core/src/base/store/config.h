// The settings of a node: the record kept in the data folder's
// "config.json", its defaults, the pretty text written to the file and the
// reader that takes it back (also used for the settings carried by service
// messages).
//
// The record holds no invariant of its own: an empty display name, port 0 or
// an invalid technical name read as they are. Loading repairs the technical
// name (store/settings.h); changes are validated where they are applied.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"
#include "util/result.h"

namespace wf {

// The settings' file in the data folder.
inline constexpr std::string_view kConfigFile = "config.json";

enum class PhotoFormat : std::uint8_t { Automatic, Compatible, Original };
inline constexpr std::array<std::string_view, 3> kPhotoFormatNames = {"automatic", "compatible",
                                                                      "original"};

enum class ChatStyle : std::uint8_t { Slack, Irc };
inline constexpr std::array<std::string_view, 2> kChatStyleNames = {"slack", "irc"};

inline constexpr std::uint16_t kDefaultTcpPort = 47821;
inline constexpr std::uint16_t kDefaultUdpPort = 47820;

// Fields in declaration order, which is the key order of the file and the
// element order of the array form. The initial values are the defaults of
// every field that does not depend on the computer; default_config() fills
// in the three that do.
struct Config {
  std::string display_name;
  std::string technical_name;
  std::string download_dir;
  bool auto_accept = true;
  bool play_sounds = true;
  bool show_notifications = true;
  bool start_at_login = true;
  std::uint16_t tcp_port = kDefaultTcpPort;
  std::uint16_t udp_port = kDefaultUdpPort;
  std::vector<std::string> manual_peers;  // "host" or "host:port", dialled by the node
  std::vector<std::string> beacon_targets;
  PhotoFormat photo_format = PhotoFormat::Automatic;
  bool check_for_updates = true;
  ChatStyle chat_style = ChatStyle::Slack;

  friend bool operator==(const Config&, const Config&) = default;
};

inline constexpr std::array<std::string_view, 14> kConfigKeys = {
    "display_name",       "technical_name", "download_dir",      "auto_accept", "play_sounds",
    "show_notifications", "start_at_login", "tcp_port",          "udp_port",    "manual_peers",
    "beacon_targets",     "photo_format",   "check_for_updates", "chat_style"};

// Every field at its default, the names derived from this computer's host
// name and the download folder from the home folder. Asks the system on
// every call. Never fails.
Config default_config();

// The same from given inputs: `host_name` as the system reports it (any
// bytes), `home` the home folder if there is one.
Config default_config_for(std::string_view host_name, const std::optional<std::string>& home);

// The text of "config.json": pretty, two-space indent, keys in declaration
// order, no line end after the closing brace.
std::string config_to_json(const Config& config);
// The same object written into `w` in its style (service messages carry
// the settings compactly).
void write_config(json::Writer& w, const Config& config);

// Replaces "config.json" in `data_dir` atomically (mode 0600, flushed to
// disk before the rename). A file there that does not read as settings is
// kept beside it first (store/record_file.h). REQUIRES: `data_dir` exists;
// no other save of the same file runs at the same time in this process.
Status save_config(const std::string& data_dir, const Config& config);

// Reads a Config from a parsed object or array. Absent keys (or missing
// trailing elements) take the defaults of default_config(); null is refused
// for every field; unknown keys are skipped; a repeated key fails. An
// enumeration is its name or a one-member object whose key is the name;
// `accept` says what the member may hold (config.json: null only; parsed
// messages: null or an empty object).
Result<Config> config_from_json(const json::Value& v,
                                json::UnitValue accept = json::UnitValue::NullOrEmptyObject);

// Reads the whole text of "config.json": one value with only JSON white
// space around it, enumerations in their file form (null members only).
Result<Config> config_from_text(std::string_view text);

}  // namespace wf
