// Loading what a node knows from its data folder apart from its identity:
// the settings of "config.json" and the saved state of "state.json".
//
// Loading is forgiving: a missing, unreadable or damaged file gives
// defaults without a word and is left on disk (the next save keeps a damaged
// file beside its replacement, store/record_file.h). Only a data folder that
// cannot be created, or the first save of a new one, fails.
#pragma once

#include <optional>
#include <string>

#include "store/config.h"
#include "store/state.h"
#include "util/result.h"

namespace wf {

// What a node loads at start and keeps under its state lock.
struct Settings {
  std::string data_dir;
  Config config;
  State state;
};

// In this order: creates the data folder and missing folders above it
// (mode 0700); reads "config.json" (defaults when it does not read); on a
// first start (no "config.json" to query) applies the initial name, then
// the older settings file of the parent folder (store/v1_config.h); repairs
// an invalid technical name (in memory only); reads "state.json" (empty when
// it does not read); on a first start saves "config.json".
// Errors: the folder's creation or the first save, unchanged.
// Blocks on file work; takes no lock (the caller holds the data folder's).
Result<Settings> load_settings(const std::string& data_dir,
                               const std::optional<std::string>& initial_name);

}  // namespace wf
