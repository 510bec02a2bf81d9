#include "store/settings.h"

#include <sys/stat.h>

#include "store/atomic_file.h"
#include "store/dirs.h"
#include "store/helpers.h"
#include "store/lower_case.h"
#include "store/v1_config.h"
#include "util/utf8.h"

namespace wf {

namespace {

// The record of the file at `path`; nothing when the file cannot be read or
// does not read as one.
template <class T>
std::optional<T> read_record_file(const std::string& path,
                                  Result<T> (*from_text)(std::string_view)) {
  Result<std::string> text = read_file(path);
  if (!text) return std::nullopt;
  Result<T> record = from_text(*text);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

void apply_initial_name(const std::optional<std::string>& initial_name, Config& c) {
  if (!initial_name) return;
  const std::string_view name = trim_unicode_white_space(*initial_name);
  if (name.empty()) return;
  c.display_name = std::string(name);
  c.technical_name = sanitize_technical_name(to_lower_full(name));
}

void take_over_v1(const std::string& data_dir, Config& c) {
  const std::optional<std::string> path = v1_config_path(data_dir);
  if (!path) return;
  if (std::optional<V1> v1 = read_record_file(*path, v1_from_text)) apply_v1(*v1, c);
}

}  // namespace

Result<Settings> load_settings(const std::string& data_dir,
                               const std::optional<std::string>& initial_name) {
  WF_TRY(create_dir_all(data_dir));
  const std::string config_path = join_path(data_dir, "config.json");
  struct stat st {};
  const bool first_start = ::stat(config_path.c_str(), &st) != 0;

  std::optional<Config> stored = read_record_file(config_path, config_from_text);
  Config config = stored ? std::move(*stored) : default_config();
  if (first_start) {
    apply_initial_name(initial_name, config);
    take_over_v1(data_dir, config);
  }
  if (!is_valid_ident(config.technical_name)) {
    config.technical_name = sanitize_technical_name(config.technical_name);
  }
  Settings settings{
      data_dir, std::move(config),
      read_record_file(join_path(data_dir, "state.json"), state_from_text).value_or(State{})};
  if (first_start) WF_TRY(save_config(settings.data_dir, settings.config));
  return settings;
}

}  // namespace wf
