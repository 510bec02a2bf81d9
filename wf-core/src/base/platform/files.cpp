#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <sys/statvfs.h>
#include <unistd.h>

#include <utility>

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
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::last_os_error();
  return fd;
}

namespace {

std::function<Status(int)>& sync_stand_in() {
  static std::function<Status(int)> stand_in;
  return stand_in;
}

}  // namespace

void replace_full_sync(std::function<Status(int fd)> stand_in) {
  sync_stand_in() = std::move(stand_in);
}

Status full_sync(int fd) {
  if (const auto& stand_in = sync_stand_in()) return stand_in(fd);
#ifdef __APPLE__
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  if (::fsync(fd) != 0) return Error::last_os_error();
  return {};
}

namespace {

// The same for file systems without an atomic exclusive rename: link()
// fails with EEXIST when `to` exists, and never replaces it.
Status link_and_unlink(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return Error::last_os_error();
  ::unlink(from.c_str());
  return {};
}

}  // namespace

Status rename_no_replace(const std::string& from, const std::string& to) {
#ifdef __APPLE__
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return {};
  if (errno != ENOTSUP) return Error::last_os_error();
#else
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return Error::last_os_error();
#endif
  return link_and_unlink(from, to);
}

}  // namespace wf::platform
