#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace wf::platform {

std::uint64_t saturating_bytes(std::uint64_t block_size, std::uint64_t blocks) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(block_size, blocks, &bytes)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bytes;
}

Result<std::uint64_t> free_disk_space(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Error::from_errno(EINVAL);
  const std::string p(path);
  struct statvfs vfs {};
  if (::statvfs(p.c_str(), &vfs) != 0) return Error::last_os_error();
  return saturating_bytes(vfs.f_frsize, vfs.f_bavail);
}

Result<int> open_no_follow(const std::string& path, int flags, mode_t mode) {
  const int fd =
      retry_on_eintr([&] { return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode); });
  if (fd < 0) return Error::last_os_error();
  return fd;
}

Result<int> open_no_follow_at(int dir, const std::string& name, int flags, mode_t mode) {
  const int fd = retry_on_eintr(
      [&] { return ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode); });
  if (fd < 0) return Error::last_os_error();
  return fd;
}

Result<OpenFolder> open_folder(const std::string& path) {
  const int fd =
      retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Error::last_os_error().context(path);
  return OpenFolder(fd, path);
}

namespace {

// One step of open_folder_beneath: `name` inside `dir`, reached as `path`.
Result<OpenFolder> enter_folder(const OpenFolder& dir, const std::string& name, std::string path,
                                std::optional<mode_t> create) {
  for (bool made = false;; made = true) {
    auto fd = open_no_follow_at(dir.fd(), name, O_RDONLY | O_DIRECTORY);
    if (fd) return OpenFolder(*fd, std::move(path));
    const int err = fd.error().os_code();
    if (err == ELOOP || err == ENOTDIR) {
      // Linux gives ENOTDIR for a link opened with O_DIRECTORY | O_NOFOLLOW.
      struct stat st {};
      const bool link =
          ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      return fd.error().context(path + (link ? " is a symbolic link" : " is not a folder"));
    }
    if (err != ENOENT || !create || made) return fd.error().context(path);
    // Made by someone else meanwhile is as good as made here.
    if (::mkdirat(dir.fd(), name.c_str(), *create) != 0 && errno != EEXIST) {
      return Error::last_os_error().context(path);
    }
  }
}

}  // namespace

Result<OpenFolder> open_folder_beneath(const OpenFolder& base, std::string_view rel,
                                       std::optional<mode_t> create) {
  auto again = open_no_follow_at(base.fd(), ".", O_RDONLY | O_DIRECTORY);
  if (!again) return std::move(again).error().context(base.path());
  OpenFolder folder(*again, base.path());
  while (!rel.empty()) {
    const std::size_t slash = std::min(rel.find('/'), rel.size());
    const std::string name(rel.substr(0, slash));
    rel.remove_prefix(std::min(slash + 1, rel.size()));
    if (name.empty()) continue;
    std::string path = folder.path() + "/" + name;
    if (name == "." || name == "..") return Error::from_errno(EINVAL).context(path);
    WF_TRY_ASSIGN(folder, enter_folder(folder, name, std::move(path), create));
  }
  return folder;
}

Result<std::vector<std::string>> list_folder(const OpenFolder& folder) {
  // The listing reads through a descriptor of its own, which closedir()
  // closes.
  const int listing = ::dup(folder.fd());
  if (listing < 0) return Error::last_os_error();
  UniqueFd owned(listing);
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) return Error::last_os_error();
  (void)owned.release();  // closedir() closes it
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Error::from_errno(err);
  return names;
}

Status remove_tree_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Error::last_os_error();
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return Error::last_os_error();
    return {};
  }
  auto opened = open_no_follow_at(dir, name, O_RDONLY | O_DIRECTORY);
  if (!opened) return std::move(opened).error();
  const OpenFolder folder(*opened, name);
  WF_TRY_ASSIGN(const std::vector<std::string> entries, list_folder(folder));
  Status first;
  for (const std::string& entry : entries) {
    Status removed = remove_tree_at(folder.fd(), entry);
    if (!removed && first) first = std::move(removed);
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return first ? Status(Error::last_os_error()) : first;
  }
  return first;
}

namespace {

// The stand-in and the lock that lets it be replaced while other threads
// sync: a sync holds the lock shared for as long as it calls the stand-in,
// so a replacement waits until those calls have returned (and what the old
// stand-in refers to may go once replace_full_sync returns).
struct SyncStandIn {
  std::shared_mutex mu;
  std::function<Status(int)> call;  // guarded by mu
};

SyncStandIn& sync_stand_in() {
  static SyncStandIn stand_in;
  return stand_in;
}

// The stand-in's answer for `fd`; nothing when there is no stand-in.
std::optional<Status> call_stand_in(int fd) {
  SyncStandIn& stand_in = sync_stand_in();
  std::shared_lock lock(stand_in.mu);
  if (!stand_in.call) return std::nullopt;
  return stand_in.call(fd);
}

}  // namespace

void replace_full_sync(std::function<Status(int fd)> stand_in) {
  SyncStandIn& current = sync_stand_in();
  {
    std::unique_lock lock(current.mu);
    current.call.swap(stand_in);
  }
  // `stand_in` now holds the old one, destroyed here, outside the lock.
}

Status full_sync(int fd) {
  if (std::optional<Status> stood_in = call_stand_in(fd)) return std::move(*stood_in);
#ifdef __APPLE__
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  if (::fsync(fd) != 0) return Error::last_os_error();
  return {};
}

bool can_sync_file_system() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

Status sync_file_system(int fd) {
  if (std::optional<Status> stood_in = call_stand_in(fd)) return std::move(*stood_in);
#ifdef __linux__
  if (::syncfs(fd) != 0) return Error::last_os_error();
  return {};
#else
  (void)fd;
  return Error::from_errno(ENOSYS);
#endif
}

namespace {

// The same for file systems without an atomic exclusive rename: link()
// fails with EEXIST when `to` exists, and never replaces it.
Status link_and_unlink(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return Error::last_os_error();
  ::unlinkat(from_dir, from.c_str(), 0);
  return {};
}

}  // namespace

Status rename_no_replace(const std::string& from, const std::string& to) {
  return rename_no_replace_at(AT_FDCWD, from, AT_FDCWD, to);
}

Status rename_no_replace_at(int from_dir, const std::string& from, int to_dir,
                            const std::string& to) {
#ifdef __APPLE__
  if (::renameatx_np(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_EXCL) == 0) return {};
  if (errno != ENOTSUP) return Error::last_os_error();
#else
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return Error::last_os_error();
#endif
  return link_and_unlink(from_dir, from, to_dir, to);
}

}  // namespace wf::platform
