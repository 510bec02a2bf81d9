// The room incoming transfers need on the download folder's volume. Each
// accepted transfer claims what it still has to write, and a claim shrinks
// as its bytes arrive, so the free-space check of a new offer counts what
// the transfers accepted before it will still take: several offers that
// each fit alone are not all accepted when together they do not fit.
//
// A claim counts only while its transfer keeps moving: for its window from
// the moment it is made, and again for a window each time kClaimMovingFloor
// more bytes of it have arrived. A transfer that stalls, or trickles a byte
// now and then, so stops keeping other transfers and browser uploads out;
// it is not ended for that, and its claim counts again once it moves again.
//
// Claims are kept per download folder (the text of its path). Safe for
// concurrent use; a claim is released when its last handle goes. Every
// operation takes the present moment, `now`, so that tests can choose it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace wf {

// Free space kept on the download folder's volume beyond what an incoming
// transfer or a browser upload still needs: the margin of every check.
inline constexpr std::uint64_t kFreeSpaceMargin = 64ull * 1024 * 1024;

// The bytes a transfer must move within its claim's window for the claim
// to count for another window.
inline constexpr std::uint64_t kClaimMovingFloor = 1024 * 1024;

// The claims' shared state: each claim's folder, the bytes it still has to
// write and how long it counts, under one lock.
struct SpaceClaimsState {
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string dir;
    std::uint64_t remaining = 0;
    Clock::duration window{};
    Clock::time_point counts_until{};  // the claim counts before this moment
    std::uint64_t moved = 0;           // bytes arrived since counts_until was set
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
    // `bytes` more of the claim have been written: they are on the volume
    // now, no longer still to come, and they count toward the floor that
    // keeps the claim counted.
    void written(std::uint64_t bytes, Clock::time_point now = Clock::now());

   private:
    friend class SpaceClaims;
    Claim(std::shared_ptr<SpaceClaimsState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    std::shared_ptr<SpaceClaimsState> state_;
    std::uint64_t id_;
  };

  SpaceClaims();

  // Whether `free` bytes (nothing: the free space is not known, so there is
  // no check) hold `needed` bytes on top of what the claims on `dir` that
  // count at `now` still have to write and `margin`. Sums saturate at
  // 2^64 - 1.
  bool has_room(const std::string& dir, std::uint64_t needed, std::uint64_t margin,
                std::optional<std::uint64_t> free, Clock::time_point now = Clock::now()) const;

  // The same check, and when there is room a claim of `needed` bytes on
  // `dir` that counts for `window` at a time (see above), made under the
  // same lock, so two offers checked at once cannot both take the same
  // room.
  std::shared_ptr<Claim> claim(const std::string& dir, std::uint64_t needed, std::uint64_t margin,
                               std::optional<std::uint64_t> free, Clock::duration window,
                               Clock::time_point now = Clock::now());

  // What the claims on `dir` that count at `now` still have to write.
  std::uint64_t pending(const std::string& dir, Clock::time_point now = Clock::now()) const;

 private:
  std::shared_ptr<SpaceClaimsState> state_;
};

// The free bytes of the volume that holds `path`; nothing when they cannot
// be read (and the checks above are then skipped).
std::optional<std::uint64_t> known_free_space(const std::string& path);

}  // namespace wf
