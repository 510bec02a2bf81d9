#include "platform/unique_fd.h"

#include <unistd.h>

namespace wf::platform {

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  // Not repeated on EINTR: the descriptor is gone either way (see the header).
  if (old >= 0 && old != fd) ::close(old);
}

}  // namespace wf::platform
