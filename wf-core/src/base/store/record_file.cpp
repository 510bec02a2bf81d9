#include "store/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "json/reader.h"
#include "store/atomic_file.h"
#include "util/utf8.h"

namespace wf {

namespace {

// Whether `kept` already holds what `target` holds: the same file (an
// earlier link), or the same bytes (an earlier copy).
bool already_kept(const std::string& target, const std::string& kept, const std::string* bytes) {
  struct stat a {
  }, b{};
  if (::stat(target.c_str(), &a) == 0 && ::lstat(kept.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino) {
    return true;
  }
  if (bytes == nullptr) return false;
  Result<std::string> there = read_file(kept);
  return there.ok() && *there == *bytes;
}

// "{path} could not be read ({why}); {consequence}", the start of a notice.
std::string read_failure(const std::string& path, const Error& why, std::string_view consequence) {
  std::string out = path + " could not be read (" + why.full_text() + "); ";
  out += consequence;
  return out;
}

}  // namespace

// Gives the damaged file a second name, so that the rename of a save only
// takes its first one away. Where hard links are not supported, the bytes
// read (when they could be read) are copied instead. A link at `target` is
// followed: what is kept is the file it leads to, whose bytes a save
// through the link replaces, not a second link to it.
Result<std::string> keep_damaged_file(const std::string& target, const std::string* bytes) {
  for (unsigned n = 0;; n = n == 0 ? 2 : n + 1) {
    std::string kept = damaged_path(target, n);
    if (::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, kept.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return kept;
    }
    if (errno == EEXIST) {
      if (already_kept(target, kept, bytes)) return kept;
      continue;
    }
    const Error link_error = Error::last_os_error();
    if (bytes == nullptr) return link_error.context("could not keep damaged file " + target);
    Status st = write_synced_file(kept, O_EXCL, *bytes, 0600);
    if (st.ok()) return kept;
    if (st.error().kind() == ErrorKind::AlreadyExists) {
      if (already_kept(target, kept, bytes)) return kept;
      continue;
    }
    return st.error().context("could not keep damaged file " + target);
  }
}

Result<std::string> move_damaged_file(const std::string& target, const std::string* bytes) {
  WF_TRY_ASSIGN(std::string kept, keep_damaged_file(target, bytes));
  if (::unlink(target.c_str()) != 0) {
    return Error::last_os_error().context("could not move damaged file " + target);
  }
  return kept;
}

std::string damaged_file_notice(const std::string& path, const Error& why,
                                std::string_view consequence, const Result<std::string>& kept) {
  std::string out = read_failure(path, why, consequence);
  out += kept.ok() ? ". Its old bytes are kept in " + *kept + "."
                   : ". It could not be kept aside: " + kept.error().full_text() + ".";
  return out;
}

std::string damaged_path(std::string_view target, unsigned n) {
  const std::size_t dot = extension_dot(target);
  std::string out(target.substr(0, dot));
  out += ".damaged";
  if (n != 0) {
    out += '-';
    out += std::to_string(n);
  }
  if (dot != std::string_view::npos) out += target.substr(dot);
  return out;
}

bool is_damaged_name(std::string_view path) {
  // "x.damaged" or "x.damaged-N": the stem of a name with an extension, or
  // the whole name of one without (whose ".damaged" now looks like one).
  auto marked = [](std::string_view stem) {
    constexpr std::string_view kMark = ".damaged";
    const std::size_t dash = stem.find_last_of('-');
    if (dash != std::string_view::npos && dash + 1 < stem.size() &&
        stem.find_first_not_of("0123456789", dash + 1) == std::string_view::npos) {
      stem = stem.substr(0, dash);
    }
    return stem.size() > kMark.size() && stem.ends_with(kMark);
  };
  const std::string_view name = path.substr(path.find_last_of('/') + 1);  // npos + 1 == 0
  return marked(name) || marked(name.substr(0, extension_dot(name)));
}

Result<json::Value> parse_record_text(std::string_view text) {
  if (!is_valid_utf8(text)) {
    return Error("stream did not contain valid UTF-8", ErrorKind::InvalidData);
  }
  return json::parse(text);
}

std::string unreachable_file_notice(const std::string& path, const Error& why,
                                    std::string_view consequence) {
  return read_failure(path, why, consequence) +
         ". The link is left as it is, and nothing is saved to it until Wobblefern starts again.";
}

Status save_record_file(const std::string& target, std::string_view contents,
                        FunctionRef<bool(std::string_view)> intact) {
  WF_TRY_ASSIGN(const std::string file, file_behind(target));
  Result<std::string> old = read_file(file);
  if (old.ok()) {
    if (!intact(*old)) WF_TRY(keep_damaged_file(target, &*old));
  } else if (old.error().kind() != ErrorKind::NotFound) {
    WF_TRY(keep_damaged_file(target, nullptr));
  }
  return write_file_atomically(target, contents, 0600);
}

}  // namespace wf
