/*
 * Keeps, per transfer, the list of attempts at work, and lets a new one stop and outwait those
 * before it. take() copies the earlier attempts' end tokens into the new Turn, and leave() fires
 * the Turn's own token, which releases whoever waits in earlier_ended().
 */
#include "node/incoming_attempts.h"

#include <algorithm>
#include <utility>

namespace wf {

IncomingAttempts::Turn::Turn(IncomingAttempts* owner, TransferKey key, std::uint64_t id,
                             CancellationToken ended, std::vector<CancellationToken> earlier)
    : owner_(owner),
      key_(std::move(key)),
      id_(id),
      ended_(std::move(ended)),
      earlier_(std::move(earlier)) {}

IncomingAttempts::Turn::Turn(Turn&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      key_(std::move(other.key_)),
      id_(other.id_),
      ended_(std::move(other.ended_)),
      earlier_(std::move(other.earlier_)) {}

IncomingAttempts::Turn& IncomingAttempts::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    // The place held until now must end first, or the attempts waiting for it would not be
    // released.
    leave();
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = std::move(other.key_);
    id_ = other.id_;
    ended_ = std::move(other.ended_);
    earlier_ = std::move(other.earlier_);
  }
  return *this;
}

asio::awaitable<void> IncomingAttempts::Turn::earlier_ended() const {
  // One after another is enough, since all must have ended: the wait lasts as long as the slowest.
  for (const CancellationToken& ended : earlier_) co_await ended.wait();
}

// Clearing the owner first makes a second call, such as the destructor's, do nothing. The attempt
// is unlisted before its token fires, so a woken waiter no longer finds it listed.
void IncomingAttempts::Turn::leave() {
  IncomingAttempts* owner = std::exchange(owner_, nullptr);
  if (owner == nullptr) return;
  owner->remove(key_, id_);
  ended_.cancel();
}

IncomingAttempts::Turn IncomingAttempts::take(const TransferKey& key, std::function<void()> stop) {
  std::vector<std::function<void()>> stops;
  std::vector<CancellationToken> earlier;
  CancellationToken ended;
  const std::uint64_t id = listed_.with([&](Listed& listed) {
    std::vector<Attempt>& of_key = listed.attempts[key];
    for (Attempt& a : of_key) {
      // Taking the stop out means it is called once, while the end token is still collected. With
      // attempts 1, 2 and 3, the third calls only the stop of 2 but waits for both.
      if (a.stop) stops.push_back(std::exchange(a.stop, nullptr));
      earlier.push_back(a.ended);
    }
    const std::uint64_t made = listed.next_id++;
    of_key.push_back(Attempt{made, std::move(stop), ended});
    return made;
  });
  for (const std::function<void()>& s : stops) s();
  return Turn(this, key, id, std::move(ended), std::move(earlier));
}

std::size_t IncomingAttempts::listed(const TransferKey& key) const {
  return listed_.with([&](const Listed& listed) -> std::size_t {
    auto it = listed.attempts.find(key);
    return it == listed.attempts.end() ? 0 : it->second.size();
  });
}

void IncomingAttempts::remove(const TransferKey& key, std::uint64_t id) {
  // The stop goes after the lock: it may hold what must not go under it.
  std::function<void()> stop;
  listed_.with([&](Listed& listed) {
    auto it = listed.attempts.find(key);
    if (it == listed.attempts.end()) return;
    std::vector<Attempt>& of_key = it->second;
    auto mine =
        std::find_if(of_key.begin(), of_key.end(), [&](const Attempt& a) { return a.id == id; });
    if (mine != of_key.end()) {
      stop = std::move(mine->stop);
      of_key.erase(mine);
    }
    // Erasing the key once its last attempt goes keeps finished transfers from piling up in the
    // map.
    if (of_key.empty()) listed.attempts.erase(it);
  });
}

}  // namespace wf
