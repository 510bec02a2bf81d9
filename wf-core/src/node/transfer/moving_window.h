// Whether an incoming transfer keeps moving: it does for one window from
// the moment it is under way, and again for one window each time
// kMovingFloor more bytes of it have arrived. A transfer that stalls, or
// trickles a byte now and then, stops moving one window after it last
// moved the floor, whatever it still sends.
//
// Only the time the transfer waits on its sender counts: while the
// receiver is at work for it (reading back what it holds of a resumed
// file, writing what arrived, syncing files to disk) the transfer moves,
// and the window is pushed back by the time that work took. So a receiver
// slower than its sender never makes the transfer stop moving, while work
// that a sender can provoke (an empty file that is synced and moved) buys
// that sender only the time the work took.
//
// A resumed file's sender that reads back the part the receiver holds says
// so with empty messages of data before the file's data: the receiver
// counts each as the bytes of the part it stands for (receive_data.h), at
// most the part's size in all.
//
// What a transfer that stops moving gives up is its holder's to say: a
// claim on free space stops counting in full (space_claims.h), a share of
// what offers hold in memory may give way to another device's offer
// (held_offers.h). A plain value; its holder guards it.
#pragma once

#include <chrono>
#include <cstdint>

namespace wf {

// The bytes a transfer must move within a window to move for another one.
inline constexpr std::uint64_t kMovingFloor = 1024 * 1024;

class MovingWindow {
 public:
  using Clock = std::chrono::steady_clock;

  // Under way from `start`, moving for `window` from then.
  MovingWindow(Clock::duration window, Clock::time_point start)
      : window_(window), until_(start + window) {}

  bool moving(Clock::time_point now) const { return at_work_ || now < until_; }
  // The bytes that arrived since the floor was last moved (or since the
  // start): below kMovingFloor.
  std::uint64_t moved() const { return moved_; }
  // Whether `bytes` more move the floor.
  bool moves_floor(std::uint64_t bytes) const { return bytes >= kMovingFloor - moved_; }
  // `bytes` more arrived at `now`; when they move the floor, the transfer
  // moves for a window from `now`, and counting starts again from nothing.
  void add(std::uint64_t bytes, Clock::time_point now) {
    if (moves_floor(bytes)) {
      until_ = now + window_;
      if (at_work_) work_from_ = now;
      moved_ = 0;
    } else {
      moved_ += bytes;
    }
  }
  // From `now` the receiver is at work for the transfer (true), or waits on
  // its sender again (false): the time between does not count against the
  // window. Telling the same twice changes nothing.
  void at_work(bool working, Clock::time_point now) {
    if (working == at_work_) return;
    at_work_ = working;
    if (working) {
      work_from_ = now;
    } else if (now > work_from_) {
      until_ += now - work_from_;
    }
  }

 private:
  Clock::duration window_;
  Clock::time_point until_;
  std::uint64_t moved_ = 0;
  bool at_work_ = false;
  Clock::time_point work_from_{};
};

}  // namespace wf
