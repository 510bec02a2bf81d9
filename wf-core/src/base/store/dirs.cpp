/*
 * Builds folder paths as plain strings from the environment, with the password database as
 * fallback for the home folder. The home folder leads to the application-data folder and that to
 * the data folder, so an override of the data folder skips the other lookups. Nothing is cached:
 * each call asks again.
 */
#include "store/dirs.h"
#include "platform/platform.h"

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>
#include <vector>

namespace wf {

namespace {

// The value of an environment variable, with "set but empty" as unset.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string join_path(std::string_view base, std::string_view rel) {
  std::string out(base);
  // An empty base adds no slash, so the result stays relative: "" and "a" give "a", "/" and "a"
  // give "/a".
  if (!out.empty() && out.back() != '/') out += '/';
  out += rel;
  return out;
}

std::size_t password_buffer_size() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return size < 0 ? 512 : static_cast<std::size_t>(size);
}

std::optional<std::string> password_home_dir(uid_t uid, std::size_t buffer_size) {
  std::vector<char> buffer(buffer_size);
  struct passwd entry;
  struct passwd* found = nullptr;
  int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  // `pw_dir` points into `buffer`, which is freed on return, so the text is copied out.
  return std::string(found->pw_dir);
}

std::optional<std::string> home_dir() {
  if (auto home = env_value("HOME")) return home;
  return password_home_dir(::getuid(), password_buffer_size());
}

std::optional<BaseDirs> base_dirs() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  // Built before the return, which moves `home` away.
  std::string app_support = join_path(*home, platform::app_data_folder());
  return BaseDirs{std::move(*home), std::move(app_support)};
}

std::string data_dir() {
  if (auto dir = env_value("WOBBLEFERN_DIR")) return *dir;
  if (auto dirs = base_dirs()) return join_path(join_path(dirs->app_support, "Wobblefern"), "v2");
  return join_path(".wobblefern", "v2");
}

}  // namespace wf
