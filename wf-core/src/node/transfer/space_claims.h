// The room incoming transfers need on the download folder's volume. Each
// accepted transfer claims what it still has to write, and a claim shrinks
// as its bytes arrive, so the free-space check of a new offer counts what
// the transfers accepted before it will still take: several offers that
// each fit alone are not all accepted when together they do not fit.
//
// A claim counts in full only while its transfer keeps moving
// (moving_window.h): for its window from the moment it is made, and again
// for a window each time kMovingFloor more bytes of it have arrived. A
// transfer that stalls, or trickles a byte now and then, so stops keeping
// other devices' transfers and browser uploads out. Yet the
// claims never promise the same room twice. A claim that stopped counting
// in full still holds
//   - all it has to write against new offers of its own device, so that a
//     device cannot have a second offer accepted beside its stalled one;
//   - against everyone else, the bytes its transfer may still write before
//     it moves the floor (at most kMovingFloor);
// and once its transfer moves the floor again, the claim counts in full
// again only when the free space measured then holds what it still has to
// write beside the other claims and its margin. When it does not,
// written() says so and the transfer must stop (to resume later, when
// there is room).
//
// Claims are kept per download folder (the text of its path), each with the
// device whose transfer made it. Safe for concurrent use; a claim is
// released when its last handle goes. Every operation takes the present
// moment, `now`, so that tests can choose it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/moving_window.h"

namespace wf {

// a + b, or 2^64 - 1 when the sum does not fit: byte counts that a peer
// chose are added so.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// Free space kept on the download folder's volume beyond what an incoming
// transfer or a browser upload still needs: the margin of every check.
inline constexpr std::uint64_t kFreeSpaceMargin = 64ull * 1024 * 1024;

// Why an offer, or a transfer that moves again, finds no room: the reason
// of a refusal and the message of a storage failure, to the sender and on
// the receiver's own row alike.
inline constexpr std::string_view kNoRoomReason =
    "not enough free disk space on the receiving device";

// The claims' shared state: each claim's folder, device, the bytes it still
// has to write and how long it counts, under one lock.
struct SpaceClaimsState {
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string dir;
    std::string owner;  // the device whose transfer made the claim
    std::uint64_t remaining = 0;
    std::uint64_t margin = 0;
    MovingWindow pace;  // the claim counts in full while its transfer moves
  };
  mutable std::mutex mu;
  std::map<std::uint64_t, Entry> claims;  // guarded by mu
  std::uint64_t next_id = 1;              // guarded by mu
};

class SpaceClaims {
 public:
  using Clock = SpaceClaimsState::Clock;

  class Claim {
   public:
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();
    // Whether `bytes` more, arriving at `now`, move the floor of a claim
    // that stopped counting in full: written() then checks the room, and
    // needs the free space measured now.
    bool wakes(std::uint64_t bytes, Clock::time_point now = Clock::now()) const;
    // `bytes` more of the claim are being written: they are on the volume
    // from now on, no longer still to come, and they count toward the floor
    // that keeps the claim counted. False, with nothing recorded, when they
    // wake the claim (see wakes()) and `free` does not hold what it still
    // has to write beside the other claims and its margin: the transfer
    // must not write them. Nothing for `free`: not known, no check.
    bool written(std::uint64_t bytes, Clock::time_point now = Clock::now(),
                 std::optional<std::uint64_t> free = std::nullopt);
    // `bytes` of what the claim's transfer already holds were read back by
    // its sender at `now` (a resumed file's part, before its data): they
    // count toward the floor as written() counts bytes, and are checked as
    // there when they wake the claim, but nothing of the claim is written
    // by them: it still has all it had to write.
    bool read_back(std::uint64_t bytes, Clock::time_point now = Clock::now(),
                   std::optional<std::uint64_t> free = std::nullopt);
    // From `now` the receiver is at work for the claim's transfer (true) or
    // waits on its sender again (false): work keeps the claim counting in
    // full (MovingWindow::at_work).
    void at_work(bool working, Clock::time_point now = Clock::now());

   private:
    friend class SpaceClaims;
    // written() and read_back(): `bytes` toward the floor, and off what is
    // still to write when `on_volume`.
    bool moved(std::uint64_t bytes, Clock::time_point now, std::optional<std::uint64_t> free,
               bool on_volume);
    Claim(std::shared_ptr<SpaceClaimsState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    std::shared_ptr<SpaceClaimsState> state_;
    std::uint64_t id_;
  };

  SpaceClaims();

  // Whether `free` bytes (nothing: the free space is not known, so there is
  // no check) hold `needed` bytes on top of `margin` and what the claims on
  // `dir` hold at `now` against a transfer of `owner` (empty: of no device,
  // a browser upload). Sums saturate at 2^64 - 1.
  bool has_room(const std::string& dir, std::uint64_t needed, std::uint64_t margin,
                std::optional<std::uint64_t> free, Clock::time_point now = Clock::now(),
                const std::string& owner = {}) const;

  // The same check, and when there is room a claim of `owner` for `needed`
  // bytes on `dir` that counts for `window` at a time (see above), made
  // under the same lock, so two offers checked at once cannot both take the
  // same room.
  std::shared_ptr<Claim> claim(const std::string& dir, std::uint64_t needed, std::uint64_t margin,
                               std::optional<std::uint64_t> free, Clock::duration window,
                               Clock::time_point now = Clock::now(), const std::string& owner = {});

  // What the claims on `dir` that count in full at `now` still have to
  // write.
  std::uint64_t pending(const std::string& dir, Clock::time_point now = Clock::now()) const;

 private:
  std::shared_ptr<SpaceClaimsState> state_;
};

// The free bytes of the volume that holds `path`; nothing when they cannot
// be read (and the checks above are then skipped).
std::optional<std::uint64_t> known_free_space(const std::string& path);

}  // namespace wf
