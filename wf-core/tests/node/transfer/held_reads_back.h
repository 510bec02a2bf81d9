// The reads of a part of a resumed file that is read back, held one by one
// for as long as the test likes: each waits on the blocking pool (the hook
// it is made with: a sender's reads, set_read_back_hook, by default, or a
// receiver's, set_part_read_hook) until the test lets it go. Every read
// still held is let go, and the hook taken away, when it goes.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "transfer/file_reader.h"
#include "transfer/incoming_file.h"

namespace wf::testing_support {

class ReadsBackHeld {
 public:
  using SetHook = void (*)(std::function<void()>);

  explicit ReadsBackHeld(SetHook set_hook = set_read_back_hook) : set_hook_(set_hook) {
    set_hook_([gate = gate_] {
      std::unique_lock lock(gate->mu);
      const int mine = ++gate->entered;
      gate->changed.wait(lock, [&] { return gate->open || gate->released >= mine; });
    });
  }
  ~ReadsBackHeld() {
    release_all();
    set_hook_(nullptr);
  }
  ReadsBackHeld(const ReadsBackHeld&) = delete;
  ReadsBackHeld& operator=(const ReadsBackHeld&) = delete;

  // The reads that have come so far, held or let go.
  int entered() const {
    std::lock_guard lock(gate_->mu);
    return gate_->entered;
  }
  // Lets the oldest read still held go (or the next one to come).
  void release_one() {
    {
      std::lock_guard lock(gate_->mu);
      ++gate_->released;
    }
    gate_->changed.notify_all();
  }
  // Lets every read held go, and holds none from now on.
  void release_all() {
    {
      std::lock_guard lock(gate_->mu);
      gate_->open = true;
    }
    gate_->changed.notify_all();
  }

 private:
  struct Gate {
    mutable std::mutex mu;
    std::condition_variable changed;
    int entered = 0;    // guarded by mu
    int released = 0;   // guarded by mu
    bool open = false;  // guarded by mu
  };
  SetHook set_hook_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace wf::testing_support
