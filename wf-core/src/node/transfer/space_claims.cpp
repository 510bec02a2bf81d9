#include "transfer/space_claims.h"

#include <limits>

#include "platform/files.h"

namespace wf {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

// REQUIRES: state.mu held.
std::uint64_t pending_locked(const SpaceClaimsState& state, const std::string& dir,
                             SpaceClaims::Clock::time_point now) {
  std::uint64_t sum = 0;
  for (const auto& [id, entry] : state.claims) {
    if (entry.dir == dir && now < entry.counts_until) sum = saturating_add(sum, entry.remaining);
  }
  return sum;
}

// REQUIRES: state.mu held.
bool room_locked(const SpaceClaimsState& state, const std::string& dir, std::uint64_t needed,
                 std::uint64_t margin, std::optional<std::uint64_t> free,
                 SpaceClaims::Clock::time_point now) {
  if (!free) return true;
  return *free >= saturating_add(saturating_add(needed, pending_locked(state, dir, now)), margin);
}

}  // namespace

SpaceClaims::Claim::~Claim() {
  std::lock_guard lock(state_->mu);
  state_->claims.erase(id_);
}

void SpaceClaims::Claim::written(std::uint64_t bytes, Clock::time_point now) {
  std::lock_guard lock(state_->mu);
  auto it = state_->claims.find(id_);
  if (it == state_->claims.end()) return;
  SpaceClaimsState::Entry& entry = it->second;
  entry.remaining = bytes > entry.remaining ? 0 : entry.remaining - bytes;
  entry.moved = saturating_add(entry.moved, bytes);
  if (entry.moved >= kClaimMovingFloor) {
    entry.counts_until = now + entry.window;
    entry.moved = 0;
  }
}

SpaceClaims::SpaceClaims() : state_(std::make_shared<SpaceClaimsState>()) {}

bool SpaceClaims::has_room(const std::string& dir, std::uint64_t needed, std::uint64_t margin,
                           std::optional<std::uint64_t> free, Clock::time_point now) const {
  std::lock_guard lock(state_->mu);
  return room_locked(*state_, dir, needed, margin, free, now);
}

std::shared_ptr<SpaceClaims::Claim> SpaceClaims::claim(const std::string& dir, std::uint64_t needed,
                                                       std::uint64_t margin,
                                                       std::optional<std::uint64_t> free,
                                                       Clock::duration window,
                                                       Clock::time_point now) {
  std::lock_guard lock(state_->mu);
  if (!room_locked(*state_, dir, needed, margin, free, now)) return nullptr;
  const std::uint64_t id = state_->next_id++;
  state_->claims.emplace(id, SpaceClaimsState::Entry{dir, needed, window, now + window, 0});
  return std::shared_ptr<Claim>(new Claim(state_, id));
}

std::optional<std::uint64_t> known_free_space(const std::string& path) {
  Result<std::uint64_t> free = platform::free_disk_space(path);
  if (!free) return std::nullopt;
  return *free;
}

std::uint64_t SpaceClaims::pending(const std::string& dir, Clock::time_point now) const {
  std::lock_guard lock(state_->mu);
  return pending_locked(*state_, dir, now);
}

}  // namespace wf
