// The syncs of a receiver's partial files, held for as long as the test
// likes, as a slow disk holds them, or failed, as a failing one does.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/files.h"

namespace wf::testing_support {

// The path a descriptor stands for.
inline std::string path_of(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// Puts a stand-in in the place of the platform's syncs for one test: a sync
// that covers the partial files of one resume folder (the sync of one of
// them, or of the whole file system through the folder) waits until
// release(), as a sync of a slow disk does, or fails; every other sync
// stands in as done at once.
class HeldSyncs {
 public:
  HeldSyncs() {
    platform::replace_full_sync([gate = gate_](int fd) -> Status {
      const std::string path = path_of(fd);
      std::unique_lock lock(gate->mu);
      const bool held = !gate->folder.empty() &&
                        (path == gate->folder ||
                         (path.starts_with(gate->folder + "/") && path.ends_with(".part")));
      if (!held) return Status();
      if (gate->failing > 0) {
        --gate->failing;
        return Error::from_errno(EIO);
      }
      ++gate->waiting;
      gate->opened.wait(lock, [&] { return gate->open; });
      --gate->waiting;
      return Status();
    });
  }
  ~HeldSyncs() {
    release();
    platform::replace_full_sync(nullptr);
  }
  HeldSyncs(const HeldSyncs&) = delete;
  HeldSyncs& operator=(const HeldSyncs&) = delete;

  // Holds the syncs of `folder`'s partial files from now on; the first
  // `failing` of them fail (EIO) instead.
  void hold(std::string folder, int failing = 0) {
    std::lock_guard lock(gate_->mu);
    gate_->folder = std::move(folder);
    gate_->failing = failing;
    gate_->open = false;
  }
  // Lets the syncs held go on, and those to come.
  void release() {
    std::lock_guard lock(gate_->mu);
    gate_->open = true;
    gate_->opened.notify_all();
  }
  // Whether a sync waits to be released.
  bool waiting() const {
    std::lock_guard lock(gate_->mu);
    return gate_->waiting > 0;
  }

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable opened;
    std::string folder;  // guarded by mu
    int failing = 0;     // guarded by mu
    bool open = true;    // guarded by mu
    int waiting = 0;     // guarded by mu
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace wf::testing_support
