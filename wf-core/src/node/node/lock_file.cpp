#include "node/lock_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "store/atomic_file.h"

namespace wf {

Result<std::optional<LockFile>> LockFile::try_lock(const std::string& path) {
  WF_TRY_ASSIGN(const int fd, open_file(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<LockFile>();
    return Error::from_errno(err);
  }
  return std::optional<LockFile>(LockFile(fd));
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace wf
