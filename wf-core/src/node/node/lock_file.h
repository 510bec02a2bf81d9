// The data folder's exclusive lock: "wf.lock" held with flock for as long
// as the LockFile lives. Closing the file (destroying the object) releases
// the lock; so does the end of the process.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "util/result.h"

namespace wf {

class LockFile {
 public:
  // Opens (creating, mode 0600) and locks `path` without waiting.
  // Gives nothing when another process holds the lock, else the error.
  static Result<std::optional<LockFile>> try_lock(const std::string& path);

  LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace wf
