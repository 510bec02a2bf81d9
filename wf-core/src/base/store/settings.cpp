#include "store/settings.h"

#include <sys/stat.h>

#include <cerrno>

#include "store/atomic_file.h"
#include "store/dirs.h"
#include "store/ids_and_text.h"
#include "store/lower_case.h"
#include "store/record_file.h"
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

// The record of the data folder's file at `path`; nothing when there is no
// file. A file that does not read as one is kept beside it
// (store/record_file.h) and left as it is, and a notice that says so, with
// `consequence`, is added to `notices`. A symbolic link to nothing is told
// too, and `held` says why it is not to be written.
template <class T>
std::optional<T> load_record_file(const std::string& path, Result<T> (*from_text)(std::string_view),
                                  std::string_view consequence, std::vector<std::string>& notices,
                                  std::optional<Error>& held) {
  Result<std::string> text = read_file(path);
  if (!text && text.error().kind() == ErrorKind::NotFound) {
    std::optional<Error> there = not_missing(path, text.error());
    if (!there) return std::nullopt;
    notices.push_back(unreachable_file_notice(path, *there, consequence));
    held = there->context(path + " was not read at start and is not written until " +
                          "Wobblefern starts again");
    return std::nullopt;
  }
  Result<T> record = text ? from_text(*text) : Result<T>(text.error());
  if (record) return std::move(record).value();
  const Result<std::string> kept = keep_damaged_file(path, text ? &*text : nullptr);
  notices.push_back(damaged_file_notice(path, record.error(), consequence, kept));
  return std::nullopt;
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
                               const std::optional<std::string>& initial_name,
                               std::vector<std::string>& notices) {
  WF_TRY(create_dir_all(data_dir));
  const std::string config_path = join_path(data_dir, kConfigFile);
  // Only a name with nothing at it: a link to nothing is settings that
  // cannot be read now, which a first start's save would replace.
  struct stat st {};
  const bool first_start = ::lstat(config_path.c_str(), &st) != 0 && errno == ENOENT;

  std::optional<Error> config_held, state_held;
  std::optional<Config> stored = load_record_file(config_path, config_from_text,
                                                  kDamagedConfigConsequence, notices, config_held);
  Config config = stored ? std::move(*stored) : default_config();
  if (first_start) {
    apply_initial_name(initial_name, config);
    take_over_v1(data_dir, config);
  }
  if (!is_valid_ident(config.technical_name)) {
    config.technical_name = sanitize_technical_name(config.technical_name);
  }
  State state = load_record_file(join_path(data_dir, kStateFile), state_from_text,
                                 kDamagedStateConsequence, notices, state_held)
                    .value_or(State{});
  Settings settings{data_dir, std::move(config), std::move(state), std::move(config_held),
                    std::move(state_held)};
  if (first_start) WF_TRY(save_config(settings.data_dir, settings.config));
  return settings;
}

Status save_settings_config(const Settings& settings) {
  if (settings.config_held) return *settings.config_held;
  return save_config(settings.data_dir, settings.config);
}

Status save_settings_state(const Settings& settings) {
  if (settings.state_held) return *settings.state_held;
  return save_state(settings.data_dir, settings.state);
}

}  // namespace wf
