// Where the system keeps its files: the home folder, the per-user folders
// under it and the node's data folder. Nothing here creates a folder or
// touches the disk beyond reading the password database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wf {

// Joins `base` and a relative part with one "/" unless `base` is empty or
// already ends in "/". Paths are byte strings, used unchanged.
std::string join_path(std::string_view base, std::string_view rel);

// $HOME when set and not empty, else the password database's entry of the
// real user; nothing when neither gives a folder.
std::optional<std::string> home_dir();

struct BaseDirs {
  std::string home;
  // Where per-user application data lives on this platform.
  std::string app_support;
};
std::optional<BaseDirs> base_dirs();

// $WOBBLEFERN_DIR when set and not empty (unchanged); else the
// application-data folder joined with "Wobblefern/v2"; else the relative
// ".wobblefern/v2". Never empty.
std::string data_dir();

}  // namespace wf
