// The settings file of the older layout: a camelCase "config.json" in the
// parent folder of the data folder, taken over once, at the first start in
// a new data folder, and never changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/config.h"
#include "util/result.h"

namespace wf {

// Each key may be absent or null; both mean "nothing to take over".
struct V1 {
  std::optional<std::string> display_name;               // "displayName"
  std::optional<std::string> technical_name;             // "technicalName"
  std::optional<std::string> download_dir;               // "downloadDir"
  std::optional<bool> auto_accept;                       // "autoAccept"
  std::optional<bool> play_sounds;                       // "playSounds"
  std::optional<bool> show_notifications;                // "showNotifications"
  std::optional<std::vector<std::string>> manual_peers;  // "manualPeers"
};

// Reads the whole file: an object of those keys (others skipped, none
// repeated) or an array of exactly seven values, with only JSON white space
// around it.
Result<V1> v1_from_text(std::string_view text);

// Where the older file lies for `data_dir`: "config.json" in its parent
// folder as path parsing gives it (a trailing "/" ignored; a single relative
// name has the empty parent, so the file is looked for in the working
// folder); nothing for the root folder, which has no parent.
std::optional<std::string> v1_config_path(std::string_view data_dir);

// Takes the older values over into `config`: a non-blank display name or
// download folder as found, a valid technical name, the three switches, and
// the hosts of the manual peers that parse (ports dropped); the manual
// peers are replaced even when the older file has none.
void apply_v1(const V1& v1, Config& config);

}  // namespace wf
