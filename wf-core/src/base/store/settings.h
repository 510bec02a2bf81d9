// Loading what a node knows from its data folder apart from its identity:
// the settings of "config.json" and the saved state of "state.json".
//
// Loading is forgiving: a missing, unreadable or damaged file gives
// defaults and is left on disk. A file that is there but does not read is
// not passed over in silence, though: its bytes are kept beside it at once
// (store/record_file.h) and the load gives a notice for the user that names
// the file and where its bytes are. Only a name with nothing at it is a
// missing file: a symbolic link to nothing (the file on a disk that is not
// mounted) is told the same way, with where the link leads, and is never
// written while the node runs, so that neither the link nor, once the disk
// is back, the file behind it is replaced by defaults. Only a data folder
// that cannot be created, or the first save of a new one, fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/config.h"
#include "store/state.h"
#include "util/result.h"

namespace wf {

// What a node loads at start and keeps under its state lock.
struct Settings {
  std::string data_dir;
  Config config;
  State state;
  // Why "config.json" or "state.json" is not written while the node runs
  // (nothing: it may be): at load it was a symbolic link to nothing.
  std::optional<Error> config_held = std::nullopt;
  std::optional<Error> state_held = std::nullopt;
};

// What a notice says follows from a damaged "config.json" or "state.json".
inline constexpr std::string_view kDamagedConfigConsequence = "the default settings are in use";
inline constexpr std::string_view kDamagedStateConsequence =
    "the saved devices and last-read times start empty";

// In this order: creates the data folder and missing folders above it
// (mode 0700); reads "config.json" (defaults when it does not read); on a
// first start (no "config.json" to query) applies the initial name, then
// the older settings file of the parent folder (store/v1_config.h); repairs
// an invalid technical name (in memory only); reads "state.json" (empty when
// it does not read); on a first start saves "config.json". Each of the two
// files that is there but does not read adds one line to `notices`
// (store/record_file.h, damaged_file_notice).
// A symbolic link to nothing at either name adds its line too
// (unreachable_file_notice) and holds that file (config_held, state_held);
// it is no first start.
// Errors: the folder's creation or the first save, unchanged.
// Blocks on file work; takes no lock (the caller holds the data folder's).
Result<Settings> load_settings(const std::string& data_dir,
                               const std::optional<std::string>& initial_name,
                               std::vector<std::string>& notices);

// The saves of a node: save_config() and save_state() of `settings`,
// unless the load held that file; then nothing is written and the error
// is why.
Status save_settings_config(const Settings& settings);
Status save_settings_state(const Settings& settings);

}  // namespace wf
