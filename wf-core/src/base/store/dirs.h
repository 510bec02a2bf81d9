// Where the system keeps its files: the home folder, the per-user folders
// under it and the node's data folder. Nothing here creates a folder or
// touches the disk beyond reading the password database. An environment
// variable that is set but empty counts as unset.
//
// Safe to call from any thread, as long as nothing changes the environment
// at the same time.
#pragma once

#include <sys/types.h>
#include <cstddef>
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

// The home field of the password entry of `uid`, looked up once with a work
// buffer of `buffer_size` bytes; nothing when the lookup fails (a buffer too
// small included), finds no entry or the field is empty.
std::optional<std::string> password_home_dir(uid_t uid, std::size_t buffer_size);
// The work buffer size for password lookups: sysconf's
// _SC_GETPW_R_SIZE_MAX, or 512 when it gives no fixed limit.
std::size_t password_buffer_size();

struct BaseDirs {
  std::string home;
  // Where per-user application data lives on this platform: home joined
  // with kAppDataFolder.
  std::string app_support;
};
// Nothing exactly when home_dir() gives nothing.
std::optional<BaseDirs> base_dirs();

// $WOBBLEFERN_DIR when set and not empty (unchanged); else the
// application-data folder joined with "Wobblefern/v2"; else the relative
// ".wobblefern/v2". Never empty.
std::string data_dir();

}  // namespace wf
