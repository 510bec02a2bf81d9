// The data folder's exclusive lock: "wf.lock" held with flock for as long
// as the LockFile lives, or until the process ends (hold_until_exit).
// Closing the file (destroying the object) releases the lock; so does the
// end of the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/unique_fd.h"
#include "util/result.h"

namespace wf {

// The lock's file in the data folder.
inline constexpr std::string_view kLockFileName = "wf.lock";

class LockFile {
 public:
  // Opens (creating, mode 0600) and locks `path` without waiting.
  // Gives nothing when another process holds the lock, else the error.
  static Result<std::optional<LockFile>> try_lock(const std::string& path);

  // The same for the existing folder `path` itself, which holds a lock of
  // its own, apart from that of any file in it.
  static Result<std::optional<LockFile>> try_lock_folder(const std::string& path);

  // Move-only; the lock goes with the last owner.

  // Lets go of the lock's descriptor without closing it: the lock is then
  // released by the end of the process, and not before.
  void hold_until_exit() && { (void)fd_.release(); }

 private:
  explicit LockFile(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  // Locks the open `fd` without waiting.
  static Result<std::optional<LockFile>> try_lock_open(Result<int> opened);

  platform::UniqueFd fd_;
};

}  // namespace wf
