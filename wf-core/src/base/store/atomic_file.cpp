#include "store/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace wf {

Result<int> open_file(const std::string& path, int flags, mode_t mode) {
  const int fd =
      platform::retry_on_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return Error::last_os_error();
  return fd;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n =
        platform::retry_on_eintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return Error::last_os_error();
    if (n == 0) return Error("failed to write whole buffer", ErrorKind::WriteZero);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status read_to_end(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = platform::retry_on_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) return Error::last_os_error();
    if (n == 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Status write_synced_file(const std::string& path, int flags, std::string_view contents,
                         mode_t mode) {
  WF_TRY_ASSIGN(const int fd, open_file(path, O_WRONLY | O_CREAT | flags, mode));
  platform::UniqueFd owned(fd);
  // The file may have existed with other bits; it must not be readable by
  // others at any point while it holds the new contents.
  Status st = [&]() -> Status {
    if (::fchmod(fd, mode) != 0) return Error::last_os_error();
    WF_TRY(write_all(fd, contents));
    return platform::full_sync(fd);
  }();
  owned.reset();
  if (!st.ok()) ::unlink(path.c_str());
  return st;
}

std::size_t extension_dot(std::string_view path) {
  const std::size_t name = path.find_last_of('/') + 1;  // npos + 1 == 0
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos || dot <= name) return std::string_view::npos;
  return dot;
}

std::string temp_path_for(std::string_view target) {
  std::string out(target.substr(0, extension_dot(target)));
  out += ".tmp-";
  out += std::to_string(::getpid());
  return out;
}

bool is_temp_name_for(std::string_view name, std::string_view target_name) {
  const std::string_view stem = target_name.substr(0, extension_dot(target_name));
  constexpr std::string_view kMark = ".tmp-";
  if (!name.starts_with(stem)) return false;
  name.remove_prefix(stem.size());
  if (!name.starts_with(kMark)) return false;
  name.remove_prefix(kMark.size());
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// "it is a symbolic link to {destination}, which does not exist", the
// destination as the link holds it.
Error link_to_nothing(const std::string& link) {
  std::string destination(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), destination.data(), destination.size());
  destination = n > 0 ? destination.substr(0, static_cast<std::size_t>(n)) : "a file";
  return Error("it is a symbolic link to " + destination + ", which does not exist",
               ErrorKind::NotFound);
}

bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Writes `contents` into `temp_path` and renames it over `file`.
Status replace_file(const std::string& file, const std::string& temp_path,
                    std::string_view contents, mode_t mode) {
  WF_TRY(write_synced_file(temp_path, O_TRUNC, contents, mode));
  if (::rename(temp_path.c_str(), file.c_str()) != 0) {
    Error e = Error::last_os_error();
    ::unlink(temp_path.c_str());
    return e;
  }
  return {};
}

}  // namespace

Result<std::string> file_behind(const std::string& path) {
  if (!is_link(path)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return std::string(resolved);
  if (errno == ENOENT) return link_to_nothing(path).context(path);
  return Error::last_os_error().context(path);
}

std::optional<Error> not_missing(const std::string& path, const Error& cannot_open) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return link_to_nothing(path);
    return cannot_open;
  }
  if (errno == ENOENT) return std::nullopt;
  return Error::last_os_error();
}

Status write_file_atomically(const std::string& target, const std::string& temp_path,
                             std::string_view contents, mode_t mode) {
  WF_TRY_ASSIGN(const std::string file, file_behind(target));
  return replace_file(file, file == target ? temp_path : temp_path_for(file), contents, mode);
}

Status write_file_atomically(const std::string& target, std::string_view contents, mode_t mode) {
  return write_file_atomically(target, temp_path_for(target), contents, mode);
}

Result<std::string> read_file(const std::string& path) {
  WF_TRY_ASSIGN(const int fd, open_file(path, O_RDONLY));
  const platform::UniqueFd owned(fd);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  Status read = read_to_end(fd, out);
  if (!read.ok()) return std::move(read).error();
  return out;
}

namespace {

// Makes `path` with `mode` after its missing parents, which get `parent_mode`.
Status make_dirs(const std::string& path, mode_t mode, mode_t parent_mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::from_errno(EEXIST);
  }
  // mkdir would fail with "File exists" on a link whose target is missing,
  // an error that names neither the link nor the cause.
  if (errno == ENOENT && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Error(path + " is a symbolic link to a folder that does not exist", ErrorKind::NotFound);
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    if (!parent.empty()) WF_TRY(make_dirs(parent, parent_mode, parent_mode));
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Error::last_os_error();
  return {};
}

}  // namespace

Status create_dir_all(const std::string& path, mode_t mode) {
  // Only the folder asked for is private: missing folders above it (such as
  // ~/.local/share) are shared folders of the user, made as the system
  // makes them (0777 less the umask).
  return make_dirs(path, mode, 0777);
}

}  // namespace wf
