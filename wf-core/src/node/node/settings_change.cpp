// Settings changes: the validation of a patch as a whole, and its
// application with the save, the announcement to front ends and peers, and
// the wake-up of the manual-address dialer.
#include <algorithm>

#include "node/device_settings.h"
#include "node/discovery_handles.h"
#include "node/session.h"
#include "store/ids_and_text.h"
#include "util/utf8.h"

namespace wf {

namespace {

// A manual address is only checked for its form here; the dialer adds the
// default port. Port 1 stands in for it so that "host" alone passes.
constexpr std::uint16_t kAnyPort = 1;

std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

bool port_changed(const std::optional<std::uint16_t>& given, std::uint16_t current) {
  return given && *given != current;
}

}  // namespace

std::string join_error_list(const ErrorList& errors) {
  std::string out;
  for (const std::string& e : errors) {
    if (!out.empty()) out += ' ';
    out += e;
  }
  return out;
}

ErrorList validate_config_patch(const ConfigPatch& patch) {
  ErrorList errors;
  if (patch.display_name) {
    if (trim_unicode_white_space(*patch.display_name).empty()) {
      errors.emplace_back("Display name cannot be empty.");
    } else if (count_characters(*patch.display_name) > kMaxNameChars) {
      // Counted as received: blanks around a long name do not make it fit.
      errors.emplace_back("Display name is too long (max 48 characters).");
    }
  }
  if (patch.technical_name && !is_valid_ident(*patch.technical_name)) {
    errors.emplace_back(
        "Technical name may only contain letters, numbers and underscores (1\u201332 "
        "characters).");
  }
  if (patch.download_dir && trim_unicode_white_space(*patch.download_dir).empty()) {
    errors.emplace_back("Download directory cannot be empty.");
  }
  if (patch.tcp_port == 0) errors.emplace_back("TCP port must be between 1 and 65535.");
  if (patch.udp_port == 0) errors.emplace_back("UDP port must be between 1 and 65535.");
  if (patch.manual_peers) {
    for (const std::string& entry : *patch.manual_peers) {
      if (!parse_host_port(entry, kAnyPort)) {
        errors.push_back("Invalid address: \"" + entry + "\" (use host or host:port).");
      }
    }
  }
  return errors;
}

Result<bool, ErrorList> apply_settings_change(const std::shared_ptr<Node>& node,
                                              ConfigPatch patch) {
  ErrorList errors = validate_config_patch(patch);
  if (!errors.empty()) return errors;

  bool restart_required = false;
  // The save runs under the state lock: two changes never write
  // "config.json" at once, and the file ends with the later one.
  const Config config = node->state.with([&](Settings& s) {
    Config& c = s.config;
    restart_required =
        port_changed(patch.tcp_port, c.tcp_port) || port_changed(patch.udp_port, c.udp_port);
    if (patch.display_name) c.display_name = trimmed(*patch.display_name);
    if (patch.technical_name) c.technical_name = std::move(*patch.technical_name);
    if (patch.download_dir) c.download_dir = std::move(*patch.download_dir);
    if (patch.auto_accept) c.auto_accept = *patch.auto_accept;
    if (patch.play_sounds) c.play_sounds = *patch.play_sounds;
    if (patch.show_notifications) c.show_notifications = *patch.show_notifications;
    if (patch.start_at_login) c.start_at_login = *patch.start_at_login;
    if (patch.tcp_port) c.tcp_port = *patch.tcp_port;
    if (patch.udp_port) c.udp_port = *patch.udp_port;
    if (patch.manual_peers) {
      c.manual_peers.clear();
      for (const std::string& entry : *patch.manual_peers) c.manual_peers.push_back(trimmed(entry));
    }
    if (patch.photo_format) c.photo_format = *patch.photo_format;
    if (patch.check_for_updates) c.check_for_updates = *patch.check_for_updates;
    if (patch.chat_style) c.chat_style = *patch.chat_style;
    if (node->options.persist) {
      if (Status saved = save_settings_config(s); !saved) {
        node->publish_log("Could not save settings: " + saved.error().full_text());
      }
    }
    return c;
  });
  node->publish(Event::Config{config});

  // Discovery and connected devices learn the new names at once, even an
  // unchanged one.
  if (patch.display_name || patch.technical_name) {
    announce_identity(*node);
    const Frame info = frame::Info{config.display_name, config.technical_name};
    node->devices.send_to_every_session(info);
  }
  if (patch.manual_peers) node->manual_wake.notify_one();
  return restart_required;
}

Result<bool, ErrorList> add_manual_peer(const std::shared_ptr<Node>& node,
                                        const std::string& address) {
  const std::string entry = trimmed(address);
  std::vector<std::string> peers = current_config(*node).manual_peers;
  if (std::find(peers.begin(), peers.end(), entry) == peers.end()) peers.push_back(entry);
  ConfigPatch patch;
  patch.manual_peers = std::move(peers);
  return apply_settings_change(node, std::move(patch));
}

}  // namespace wf
