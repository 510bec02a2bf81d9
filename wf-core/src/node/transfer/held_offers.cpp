#include "transfer/held_offers.h"

#include <algorithm>
#include <vector>

#include "platform/memory.h"

namespace wf {

namespace {

using Entry = HeldOffersState::Entry;
using Clock = HeldOffersState::Clock;

std::size_t beyond(std::size_t held, std::size_t small) { return held > small ? held - small : 0; }

const HeldOffersState::Device& device_of(const HeldOffersState& state, const std::string& device) {
  static const HeldOffersState::Device none;
  auto it = state.devices.find(device);
  return it == state.devices.end() ? none : it->second;
}

// Moves what `device` holds, and what of it counts in the bound for all,
// by the differences given. REQUIRES: state.mu held.
void change(HeldOffersState& state, const std::string& device, std::size_t held_from,
            std::size_t held_to, std::size_t counted_from, std::size_t counted_to) {
  HeldOffersState::Device& d = state.devices[device];
  const std::size_t small = state.limits.small;
  state.beyond_small -= beyond(d.counted, small);
  d.held = d.held - held_from + held_to;
  d.counted = d.counted - counted_from + counted_to;
  state.beyond_small += beyond(d.counted, small);
  if (d.held == 0) state.devices.erase(device);
}

// Makes `entry` hold `bytes`. REQUIRES: state.mu held; the entry counts.
void set_bytes(HeldOffersState& state, Entry& entry, std::size_t bytes) {
  const std::size_t counted_from = entry.chosen ? 0 : entry.bytes;
  const std::size_t counted_to = entry.chosen ? 0 : bytes;
  change(state, entry.device, entry.bytes, bytes, counted_from, counted_to);
  entry.bytes = bytes;
}

// Takes `entry` out of every count: it gave way, or it goes.
// REQUIRES: state.mu held; the entry counts.
void uncount(HeldOffersState& state, Entry& entry) {
  change(state, entry.device, entry.bytes, 0, entry.chosen ? 0 : entry.bytes, 0);
}

// What the bound for all would hold with `device` counting `counted`
// bytes. REQUIRES: state.mu held.
std::size_t all_with(const HeldOffersState& state, const std::string& device, std::size_t counted) {
  const std::size_t small = state.limits.small;
  return state.beyond_small - beyond(device_of(state, device).counted, small) +
         beyond(counted, small);
}

// The shares that would give way for `device` to count `counted` bytes
// within the bound for all: of other devices, not chosen, under way and
// not moving at `now`, the largest first, as many as it needs; nothing
// when all of them together are not enough. REQUIRES: state.mu held.
std::optional<std::vector<std::uint64_t>> room_made(const HeldOffersState& state,
                                                    const std::string& device, std::size_t counted,
                                                    Clock::time_point now) {
  std::vector<std::pair<std::size_t, std::uint64_t>> stalled;  // bytes, id
  for (const auto& [id, entry] : state.shares) {
    if (entry.device == device || entry.chosen || entry.gone || !entry.pace ||
        entry.pace->moving(now)) {
      continue;
    }
    stalled.emplace_back(entry.bytes, id);
  }
  std::sort(stalled.begin(), stalled.end(), std::greater<>());
  const std::size_t small = state.limits.small;
  std::map<std::string, std::size_t> left;  // what the devices that give way still count
  std::size_t all = all_with(state, device, counted);
  std::vector<std::uint64_t> chosen;
  for (const auto& [bytes, id] : stalled) {
    if (all <= state.limits.all) break;
    const std::string& owner = state.shares.at(id).device;
    auto it = left.try_emplace(owner, device_of(state, owner).counted).first;
    all = all - beyond(it->second, small) + beyond(it->second - bytes, small);
    it->second -= bytes;
    chosen.push_back(id);
  }
  if (all > state.limits.all) return std::nullopt;
  return chosen;
}

// Whether `device`, which holds `now_held` of which `others` in shares
// other than the one asked for (whose `before` bytes count as `chosen`
// says), may hold `bytes` in that one; the shares to give way for it go to
// `give_way`. REQUIRES: state.mu held.
Status grants(const HeldOffersState& state, const std::string& device, std::size_t others,
              std::size_t before, std::size_t bytes, bool chosen, Clock::time_point now,
              std::vector<std::uint64_t>& give_way) {
  if (others > 0 && others + bytes > state.limits.device) {
    return Error(std::string(kDeviceOffersFull));
  }
  if (chosen) return {};
  const std::size_t counted = device_of(state, device).counted - before + bytes;
  if (all_with(state, device, counted) <= state.limits.all) return {};
  if (others == 0) {
    if (std::optional<std::vector<std::uint64_t>> made = room_made(state, device, counted, now)) {
      give_way = std::move(*made);
      return {};
    }
  }
  return Error(std::string(kAllOffersFull));
}

// Lets the shares `ids` give way: they count nowhere from now on, and the
// calls that end their transfers are handed back, to be made once the lock
// is released. REQUIRES: state.mu held.
std::vector<std::function<void()>> let_give_way(HeldOffersState& state,
                                                const std::vector<std::uint64_t>& ids) {
  std::vector<std::function<void()>> calls;
  for (std::uint64_t id : ids) {
    Entry& entry = state.shares.at(id);
    uncount(state, entry);
    entry.gone = true;
    calls.push_back(std::move(entry.give_way));
  }
  return calls;
}

void call_all(std::vector<std::function<void()>>& calls) {
  for (auto& call : calls) {
    if (call) call();
  }
}

// What the allocator hands out for a request of `n` bytes: a block of 16
// bytes' steps with 8 bytes of its own, at least 32; a large one is mapped
// apart, in whole pages.
std::size_t block(std::size_t n) {
  if (n == 0) return 0;
  constexpr std::size_t kMappedFrom = 128 * 1024;
  constexpr std::size_t kPage = 4096;
  if (n >= kMappedFrom) return (n + 16 + kPage - 1) / kPage * kPage;
  return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16);
}

// A string of up to 15 bytes keeps them inside itself.
std::size_t text_memory(const std::string& s) {
  return s.capacity() > 15 ? block(s.capacity() + 1) : 0;
}

template <typename T>
std::size_t list_memory(const std::vector<T>& v) {
  return block(v.capacity() * sizeof(T));
}

}  // namespace

HeldOffers::Share::~Share() {
  bool release = false;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->shares.find(id_);
    Entry& entry = it->second;
    if (!entry.gone) uncount(*state_, entry);
    state_->freed += entry.bytes;
    if (state_->freed >= kReleaseAfterBytes) {
      state_->freed = 0;
      release = true;
    }
    state_->shares.erase(it);
  }
  if (release) platform::release_free_memory();
}

Status HeldOffers::Share::resize(std::size_t bytes, Clock::time_point now) {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(state_->mu);
    Entry& entry = state_->shares.at(id_);
    if (entry.gone) {
      if (bytes > entry.bytes) return Error(std::string(kAllOffersFull));
      entry.bytes = bytes;
      return {};
    }
    if (bytes > entry.bytes) {
      const std::size_t others = device_of(*state_, entry.device).held - entry.bytes;
      std::vector<std::uint64_t> give_way;
      WF_TRY(grants(*state_, entry.device, others, entry.chosen ? 0 : entry.bytes, bytes,
                    entry.chosen, now, give_way));
      calls = let_give_way(*state_, give_way);
    }
    set_bytes(*state_, entry, bytes);
  }
  call_all(calls);
  return {};
}

std::size_t HeldOffers::Share::bytes() const {
  std::lock_guard lock(state_->mu);
  return state_->shares.at(id_).bytes;
}

void HeldOffers::Share::under_way(Clock::duration window, std::function<void()> give_way,
                                  Clock::time_point now) {
  std::lock_guard lock(state_->mu);
  Entry& entry = state_->shares.at(id_);
  entry.pace.emplace(window, now);
  entry.give_way = std::move(give_way);
}

void HeldOffers::Share::moved(std::uint64_t bytes, Clock::time_point now) {
  std::lock_guard lock(state_->mu);
  Entry& entry = state_->shares.at(id_);
  if (entry.pace) entry.pace->add(bytes, now);
}

bool HeldOffers::Share::gave_way() const {
  std::lock_guard lock(state_->mu);
  return state_->shares.at(id_).gone;
}

HeldOffers::HeldOffers(HeldOfferLimits limits)
    : state_(std::make_shared<HeldOffersState>(limits)) {}

Result<std::unique_ptr<HeldOffers::Share>> HeldOffers::take(const std::string& device,
                                                            std::size_t bytes, bool chosen,
                                                            Clock::time_point now) {
  std::vector<std::function<void()>> calls;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mu);
    const std::size_t others = device_of(*state_, device).held;
    std::vector<std::uint64_t> give_way;
    WF_TRY(grants(*state_, device, others, 0, bytes, chosen, now, give_way));
    calls = let_give_way(*state_, give_way);
    id = state_->next_id++;
    Entry& entry = state_->shares[id];
    entry.device = device;
    entry.chosen = chosen;
    set_bytes(*state_, entry, bytes);
  }
  call_all(calls);
  return std::unique_ptr<Share>(new Share(state_, id));
}

std::size_t HeldOffers::held(const std::string& device) const {
  std::lock_guard lock(state_->mu);
  return device_of(*state_, device).held;
}

std::size_t HeldOffers::held() const {
  std::lock_guard lock(state_->mu);
  std::size_t sum = 0;
  for (const auto& [device, d] : state_->devices) sum += d.held;
  return sum;
}

std::size_t offer_memory(const Offer& offer) {
  std::size_t bytes = text_memory(offer.tid) + list_memory(offer.tops) + list_memory(offer.files) +
                      list_memory(offer.dirs);
  for (const OfferTop& top : offer.tops) bytes += text_memory(top.name);
  for (const OfferFile& file : offer.files) bytes += text_memory(file.rel);
  for (const std::string& dir : offer.dirs) bytes += text_memory(dir);
  return bytes;
}

}  // namespace wf
