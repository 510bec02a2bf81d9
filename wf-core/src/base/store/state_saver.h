// The debounced background save of "state.json": every change of the saved
// state asks for a save, and the changes of half a second are written
// together by one save on the node's runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>

#include "store/settings.h"
#include "store/store_events.h"
#include "util/result.h"

namespace wf {

inline constexpr std::chrono::milliseconds kStateSaveDelay{500};

// Holds the save-pending flag: at most one save waits at any time. A change
// made after the waiting save has woken (and cleared the flag) schedules one
// more, so every change is followed by a save that begins after it.
//
// Safe for concurrent use; schedule() takes no lock and never waits, so it
// may be called with or without the state lock held.
class StateSaver {
 public:
  // Writes the saved state of `settings`; the default is
  // save_settings_state().
  using Writer = std::function<Status(const Settings& settings)>;

  // `executor` runs the delayed saves (the node's runtime); `state_lock`
  // guards `settings`; with `save_enabled` false (the save switch) nothing is
  // ever written. A failed save is published as the log text
  // "Could not save state: {}"; there is no retry until the next change.
  // REQUIRES: the lock, the settings and `events` outlive every scheduled
  // save (the node passes itself to schedule() to see to that).
  StateSaver(asio::any_io_executor executor, std::mutex& state_lock, const Settings& settings,
             bool save_enabled, StoreEvents& events,
             std::chrono::milliseconds delay = kStateSaveDelay, Writer writer = {});
  StateSaver(const StateSaver&) = delete;
  StateSaver& operator=(const StateSaver&) = delete;

  // Asks for a save `delay` from now unless one is already waiting.
  // `keep_alive` is held by the waiting save until it has run.
  void schedule(std::shared_ptr<const void> keep_alive = nullptr);

  // Saves at once, under the state lock, when the save switch is on, and
  // publishes a failure like the background save (used at stop).
  // REQUIRES: the caller does not hold the state lock.
  void save_now();

  // The last save, for a node that stops: like save_now, but from then on
  // nothing is written any more, neither by a save still waiting nor by a
  // later schedule(). Once it returns the file is no longer touched, so a
  // node started next on the same folder cannot see it overwritten.
  // REQUIRES: the caller does not hold the state lock.
  void finish();

  bool pending() const { return pending_.load(); }

 private:
  // A save unless finish() has run; with `last`, it is the final one.
  void save(bool last);

  asio::any_io_executor executor_;
  std::mutex& state_lock_;
  const Settings& settings_;
  const bool save_enabled_;
  StoreEvents& events_;
  const std::chrono::milliseconds delay_;
  Writer writer_;
  std::atomic<bool> pending_{false};
  bool finished_ = false;  // guarded by state_lock_
};

}  // namespace wf
