/*
 * Takes an exclusive flock on a file or folder without waiting, and tells apart three outcomes:
 * locked, held elsewhere, failed.
 */
#include "node/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>

#include "store/atomic_file.h"

namespace wf {

Result<std::optional<LockFile>> LockFile::try_lock(const std::string& path) {
  return try_lock_open(open_file(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
}

Result<std::optional<LockFile>> LockFile::try_lock_folder(const std::string& path) {
  return try_lock_open(open_file(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Result<std::optional<LockFile>> LockFile::try_lock_open(Result<int> opened) {
  if (!opened) return std::move(opened).error();
  platform::UniqueFd fd(*opened);
  if (platform::retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    // Copied at once, since later calls may overwrite errno. A lock held elsewhere gives an empty
    // optional, not an error.
    const int err = errno;
    if (err == EWOULDBLOCK) return std::optional<LockFile>();
    return Error::from_errno(err);
  }
  return std::optional<LockFile>(LockFile(std::move(fd)));
}

}  // namespace wf
