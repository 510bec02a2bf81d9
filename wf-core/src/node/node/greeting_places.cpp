/*
 * Hands out a numbered place for each greeting and, when a bound is passed, cancels the token of
 * an older one to make room. The table of places, its total and the next serial change together
 * under one mutex. A place leaves the table either by eviction in take() or through its owner's
 * release(), and the serial lets the later of the two find nothing to do.
 */
#include "node/greeting_places.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace wf {

// The source is left with a null pointer, so its destructor gives nothing back.
GreetingPlaces::Place::Place(Place&& other) noexcept
    : places_(std::exchange(other.places_, nullptr)),
      from_(other.from_),
      serial_(other.serial_),
      given_way_(other.given_way_) {}

void GreetingPlaces::Place::release() {
  if (places_ != nullptr) std::exchange(places_, nullptr)->give_back(from_, serial_);
}

GreetingPlaces::GreetingPlaces(std::size_t max_total, std::size_t max_per_address)
    : max_total_(std::max<std::size_t>(max_total, 1)),
      max_per_address_(std::max<std::size_t>(max_per_address, 1)) {}

// Between equal counts the lower front serial wins: if one address holds 3 with oldest serial 5
// and another 3 with oldest serial 2, the second is chosen.
GreetingPlaces::Table::iterator GreetingPlaces::busiest() {
  auto best = held_.begin();
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    const bool more = it->second.size() > best->second.size();
    const bool as_many_but_older = it->second.size() == best->second.size() &&
                                   it->second.front().serial < best->second.front().serial;
    if (more || as_many_but_older) best = it;
  }
  return best;
}

GreetingPlaces::Place GreetingPlaces::take(const asio::ip::address& from) {
  CancellationToken given_way;
  std::optional<CancellationToken> evicted;
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(mu_);
    serial = next_serial_++;
    std::deque<Held>& mine = held_[from];
    mine.push_back(Held{serial, given_way});
    ++total_;
    Table::iterator from_it = held_.find(from);
    Table::iterator victim = held_.end();
    // The newcomer is already counted. As both bounds are at least 1, an older place exists
    // whenever one is exceeded, so the front that goes is not the newcomer's.
    if (mine.size() > max_per_address_) {
      victim = from_it;
    } else if (total_ > max_total_) {
      victim = busiest();
    }
    if (victim != held_.end()) {
      evicted = victim->second.front().given_way;
      victim->second.pop_front();
      --total_;
      // Addresses without places are dropped, so busiest() can call front() on every entry.
      if (victim->second.empty()) held_.erase(victim);
    }
  }
  // Outside the lock: a cancelled greeting's task may run at once.
  if (evicted) evicted->cancel();
  return Place(this, from, serial, std::move(given_way));
}

void GreetingPlaces::give_back(const asio::ip::address& from, std::uint64_t serial) {
  std::lock_guard lock(mu_);
  auto it = held_.find(from);
  if (it == held_.end()) return;  // it gave way already
  auto& places = it->second;
  auto mine =
      std::find_if(places.begin(), places.end(), [&](const Held& h) { return h.serial == serial; });
  if (mine == places.end()) return;
  places.erase(mine);
  --total_;
  if (places.empty()) held_.erase(it);
}

std::size_t GreetingPlaces::size() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::size_t GreetingPlaces::held_by(const asio::ip::address& from) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(from);
  return it == held_.end() ? 0 : it->second.size();
}

}  // namespace wf
