// Whether an incoming transfer keeps moving: it does for one window from
// the moment it is under way, and again for one window each time
// kMovingFloor more bytes of it have arrived. A transfer that stalls, or
// trickles a byte now and then, stops moving one window after it last
// moved the floor, whatever it still sends.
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

  bool moving(Clock::time_point now) const { return now < until_; }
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
      moved_ = 0;
    } else {
      moved_ += bytes;
    }
  }

 private:
  Clock::duration window_;
  Clock::time_point until_;
  std::uint64_t moved_ = 0;
};

}  // namespace wf
