/*
 * Keeps a shared table of the bytes that running transfers still have to write to each folder, so
 * that a new transfer is admitted only if the free space covers it, the other claims and a margin.
 * A claim enters the table when it fits and leaves it when its Claim is destroyed. In between,
 * reported progress shrinks what it holds and feeds its pace, which decides whether it counts in
 * full or only up to a small floor. Everything that touches the table does so under the state's
 * one mutex.
 */
#include "transfer/space_claims.h"

#include <algorithm>
#include <limits>

#include "platform/files.h"

namespace wf {

namespace {

using Entry = SpaceClaimsState::Entry;

bool counts_in_full(const Entry& entry, SpaceClaims::Clock::time_point now) {
  return entry.pace.moving(now);
}

// What `entry` holds at `now` against a transfer of `owner`: all it still
// has to write while it counts in full or is the same device's; else what
// its transfer may still write before it moves the floor and is checked.
std::uint64_t held(const Entry& entry, const std::string& owner,
                   SpaceClaims::Clock::time_point now) {
  // Two transfers with an empty owner are not taken as the same device's, hence the test for
  // empty.
  if (counts_in_full(entry, now) || (!owner.empty() && entry.owner == owner)) {
    return entry.remaining;
  }
  return std::min(entry.remaining, kMovingFloor - entry.pace.moved());
}

// What the claims on `dir` other than `skip` (0: none) hold against a
// transfer of `owner`. REQUIRES: state.mu held.
std::uint64_t held_locked(const SpaceClaimsState& state, const std::string& dir,
                          const std::string& owner, SpaceClaims::Clock::time_point now,
                          std::uint64_t skip = 0) {
  std::uint64_t sum = 0;
  // Sums over one folder string: claims on other folders do not count, even if they share a
  // volume.
  for (const auto& [id, entry] : state.claims) {
    if (id != skip && entry.dir == dir) sum = saturating_add(sum, held(entry, owner, now));
  }
  return sum;
}

bool fits(std::optional<std::uint64_t> free, std::uint64_t needed, std::uint64_t held,
          std::uint64_t margin) {
  // Unknown free space refuses nothing.
  if (!free) return true;
  // An exact fit passes: with 100 free, 30 needed, 50 held and a margin of 20, 100 >= 100. The
  // sums saturate, since one that wrapped round would look small and pass.
  return *free >= saturating_add(saturating_add(needed, held), margin);
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Compares against max - b, which cannot wrap, before adding.
  return a > max - b ? max : a + b;
}

SpaceClaims::Claim::~Claim() {
  std::lock_guard lock(state_->mu);
  state_->claims.erase(id_);
}

// Tests the same two conditions under which moved() consults `free`, and changes nothing. The lock
// is released on return, so moved() tests them again.
bool SpaceClaims::Claim::wakes(std::uint64_t bytes, Clock::time_point now) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->claims.find(id_);
  if (it == state_->claims.end()) return false;
  const Entry& entry = it->second;
  return !counts_in_full(entry, now) && entry.pace.moves_floor(bytes);
}

bool SpaceClaims::Claim::written(std::uint64_t bytes, Clock::time_point now,
                                 std::optional<std::uint64_t> free) {
  return moved(bytes, now, free, true);
}

bool SpaceClaims::Claim::read_back(std::uint64_t bytes, Clock::time_point now,
                                   std::optional<std::uint64_t> free) {
  return moved(bytes, now, free, false);
}

bool SpaceClaims::Claim::moved(std::uint64_t bytes, Clock::time_point now,
                               std::optional<std::uint64_t> free, bool on_volume) {
  std::lock_guard lock(state_->mu);
  auto it = state_->claims.find(id_);
  if (it == state_->claims.end()) return true;
  Entry& entry = it->second;
  // Checked before these bytes are written: the free space still has room
  // for them.
  if (entry.pace.moves_floor(bytes) && !counts_in_full(entry, now) &&
      !fits(free, entry.remaining, held_locked(*state_, entry.dir, entry.owner, now, id_),
            entry.margin)) {
    // Nothing has been recorded yet, so a refused call can be repeated later with the same bytes.
    return false;
  }
  entry.pace.add(bytes, now);
  // Bytes read back count for the pace but use no new space. The min keeps the unsigned count at 0
  // when more is written than was claimed.
  if (on_volume) entry.remaining -= std::min(bytes, entry.remaining);
  return true;
}

void SpaceClaims::Claim::at_work(bool working, Clock::time_point now) {
  std::lock_guard lock(state_->mu);
  auto it = state_->claims.find(id_);
  if (it != state_->claims.end()) it->second.pace.at_work(working, now);
}

SpaceClaims::SpaceClaims() : state_(std::make_shared<SpaceClaimsState>()) {}

// Reserves nothing: another claim may take the room once the lock is released.
bool SpaceClaims::has_room(const std::string& dir, std::uint64_t needed, std::uint64_t margin,
                           std::optional<std::uint64_t> free, Clock::time_point now,
                           const std::string& owner) const {
  std::lock_guard lock(state_->mu);
  return fits(free, needed, held_locked(*state_, dir, owner, now), margin);
}

std::shared_ptr<SpaceClaims::Claim> SpaceClaims::claim(const std::string& dir, std::uint64_t needed,
                                                       std::uint64_t margin,
                                                       std::optional<std::uint64_t> free,
                                                       Clock::duration window,
                                                       Clock::time_point now,
                                                       const std::string& owner) {
  // Check and insertion share one lock, so two transfers cannot both be given the same room.
  std::lock_guard lock(state_->mu);
  if (!fits(free, needed, held_locked(*state_, dir, owner, now), margin)) return nullptr;
  const std::uint64_t id = state_->next_id++;
  state_->claims.emplace(id, Entry{dir, owner, needed, margin, MovingWindow(window, now)});
  return std::shared_ptr<Claim>(new Claim(state_, id));
}

std::uint64_t SpaceClaims::pending(const std::string& dir, Clock::time_point now) const {
  std::lock_guard lock(state_->mu);
  std::uint64_t sum = 0;
  for (const auto& [id, entry] : state_->claims) {
    // Claims that are not moving are left out whole here, whereas held() still counts their floor.
    if (entry.dir == dir && counts_in_full(entry, now)) sum = saturating_add(sum, entry.remaining);
  }
  return sum;
}

std::optional<std::uint64_t> known_free_space(const std::string& path) {
  Result<std::uint64_t> free = platform::free_disk_space(path);
  if (!free) return std::nullopt;
  return *free;
}

}  // namespace wf
