#include "transfer/held_offers.h"

#include <algorithm>
#include <vector>

#include "platform/memory.h"

namespace wf {

namespace {

using Entry = HeldOffersState::Entry;
using Tally = HeldOffersState::Tally;
using Clock = HeldOffersState::Clock;

std::size_t beyond(std::size_t held, std::size_t small) { return held > small ? held - small : 0; }

const HeldOffersState::Device& device_of(const Tally& tally, const std::string& device) {
  static const HeldOffersState::Device none;
  auto it = tally.devices.find(device);
  return it == tally.devices.end() ? none : it->second;
}

// Moves what `device` holds in `tally`, and what of it counts in the bound
// for all, by the differences given. REQUIRES: state.mu held.
void change(const HeldOffersState& state, Tally& tally, const std::string& device,
            std::size_t held_from, std::size_t held_to, std::size_t counted_from,
            std::size_t counted_to) {
  HeldOffersState::Device& d = tally.devices[device];
  const std::size_t small = state.limits.small;
  tally.beyond_small -= beyond(d.counted, small);
  d.held = d.held - held_from + held_to;
  d.counted = d.counted - counted_from + counted_to;
  tally.beyond_small += beyond(d.counted, small);
  if (d.held == 0) tally.devices.erase(device);
}

// Moves what `entry` holds in `tally` from `from` to `to` bytes.
// REQUIRES: state.mu held.
void change(const HeldOffersState& state, Tally& tally, const Entry& entry, std::size_t from,
            std::size_t to) {
  change(state, tally, entry.device, from, to, entry.chosen ? 0 : from, entry.chosen ? 0 : to);
}

// Makes `entry` hold `bytes` in every tally it counts in.
// REQUIRES: state.mu held.
void set_bytes(HeldOffersState& state, Entry& entry, std::size_t bytes) {
  if (!entry.gone) change(state, state.granted, entry, entry.bytes, bytes);
  if (entry.ready) change(state, state.resident, entry, entry.bytes, bytes);
  entry.bytes = bytes;
}

// Takes `entry` out of every tally: it goes. REQUIRES: state.mu held.
void uncount(HeldOffersState& state, Entry& entry) {
  if (!entry.gone) change(state, state.granted, entry, entry.bytes, 0);
  if (entry.ready) change(state, state.resident, entry, entry.bytes, 0);
}

// What the bound for all would hold in `tally` with `device` counting
// `counted` bytes. REQUIRES: state.mu held.
std::size_t all_with(const HeldOffersState& state, const Tally& tally, const std::string& device,
                     std::size_t counted) {
  const std::size_t small = state.limits.small;
  return tally.beyond_small - beyond(device_of(tally, device).counted, small) +
         beyond(counted, small);
}

// Whether what is in memory leaves room for `entry` to hold `bytes` there
// (counting what it holds there already). REQUIRES: state.mu held.
bool fits_in_memory(const HeldOffersState& state, const Entry& entry, std::size_t bytes) {
  if (entry.chosen) return true;
  const std::size_t there = entry.ready ? entry.bytes : 0;
  const std::size_t counted = device_of(state.resident, entry.device).counted - there + bytes;
  return all_with(state, state.resident, entry.device, counted) <= state.limits.all;
}

// The shares that would give way for `device` to count `counted` bytes
// within the bound for all: of other devices, not chosen, under way and
// not moving at `now`, each lowering what counts, the largest first, as
// many as it needs; nothing when all of them together are not enough.
// REQUIRES: state.mu held.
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
  std::size_t all = all_with(state, state.granted, device, counted);
  std::vector<std::uint64_t> chosen;
  for (const auto& [bytes, id] : stalled) {
    if (all <= state.limits.all) break;
    const std::string& owner = state.shares.at(id).device;
    auto it = left.try_emplace(owner, device_of(state.granted, owner).counted).first;
    const std::size_t lowered = beyond(it->second, small) - beyond(it->second - bytes, small);
    // Its end would lower nothing: what its device holds within its first
    // `small` bytes counts nowhere.
    if (lowered == 0) continue;
    all -= lowered;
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
  const std::size_t counted = device_of(state.granted, device).counted - before + bytes;
  if (all_with(state, state.granted, device, counted) <= state.limits.all) return {};
  if (others == 0) {
    if (std::optional<std::vector<std::uint64_t>> made = room_made(state, device, counted, now)) {
      give_way = std::move(*made);
      return {};
    }
  }
  return Error(std::string(kAllOffersFull));
}

// Lets the shares `ids` give way: they count for no grant from now on (in
// memory until they go), and the calls that end their transfers are handed
// back, to be made once the lock is released. REQUIRES: state.mu held.
std::vector<std::function<void()>> let_give_way(HeldOffersState& state,
                                                const std::vector<std::uint64_t>& ids) {
  std::vector<std::function<void()>> calls;
  for (std::uint64_t id : ids) {
    Entry& entry = state.shares.at(id);
    change(state, state.granted, entry, entry.bytes, 0);
    entry.gone = true;
    calls.push_back(std::move(entry.give_way));
  }
  return calls;
}

// Makes ready, oldest first, the shares that wait and for which what is in
// memory now leaves room; their signals are handed back, to be fired once
// the lock is released. REQUIRES: state.mu held.
std::vector<CancellationToken> make_ready(HeldOffersState& state) {
  std::vector<CancellationToken> signals;
  for (auto& [id, entry] : state.shares) {
    if (entry.ready || !fits_in_memory(state, entry, entry.bytes)) continue;
    entry.ready = true;
    change(state, state.resident, entry, 0, entry.bytes);
    signals.push_back(entry.ready_signal);
  }
  return signals;
}

void call_all(std::vector<std::function<void()>>& calls) {
  for (auto& call : calls) {
    if (call) call();
  }
}

void fire_all(const std::vector<CancellationToken>& signals) {
  for (const CancellationToken& signal : signals) signal.cancel();
}

std::size_t text_memory(const std::string& s) { return platform::text_allocation(s.capacity()); }

template <typename T>
std::size_t list_memory(const std::vector<T>& v) {
  return platform::allocation_size(v.capacity() * sizeof(T));
}

}  // namespace

HeldOffers::Share::~Share() {
  bool release = false;
  std::vector<CancellationToken> signals;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->shares.find(id_);
    Entry& entry = it->second;
    uncount(*state_, entry);
    const bool was_resident = entry.ready;
    state_->freed += entry.bytes;
    if (state_->freed >= kReleaseAfterBytes) {
      state_->freed = 0;
      release = true;
    }
    state_->shares.erase(it);
    if (was_resident) signals = make_ready(*state_);
  }
  if (release) platform::release_free_memory();
  fire_all(signals);
}

Status HeldOffers::Share::resize(std::size_t bytes, Clock::time_point now) {
  Status refused;
  std::vector<std::function<void()>> calls;
  std::vector<CancellationToken> signals;
  {
    std::lock_guard lock(state_->mu);
    Entry& entry = state_->shares.at(id_);
    if (entry.gone && bytes > entry.bytes) return Error(std::string(kAllOffersFull));
    if (bytes > entry.bytes && !entry.gone) {
      const std::size_t others = device_of(state_->granted, entry.device).held - entry.bytes;
      std::vector<std::uint64_t> give_way;
      WF_TRY(grants(*state_, entry.device, others, entry.chosen ? 0 : entry.bytes, bytes,
                    entry.chosen, now, give_way));
      calls = let_give_way(*state_, give_way);
      // An offer in memory already: what it grows by must fit there now,
      // beside the offers of the shares that gave way, which have not let
      // go yet. Otherwise it is to come again, and the room made stays.
      if (entry.ready && !fits_in_memory(*state_, entry, bytes)) {
        refused = Error(std::string(kAllOffersFull));
      }
    }
    if (refused.ok()) {
      const bool shrinks = bytes < entry.bytes;
      set_bytes(*state_, entry, bytes);
      if (shrinks) signals = make_ready(*state_);
    }
  }
  call_all(calls);
  fire_all(signals);
  return refused;
}

std::size_t HeldOffers::Share::bytes() const {
  std::lock_guard lock(state_->mu);
  return state_->shares.at(id_).bytes;
}

bool HeldOffers::Share::ready() const {
  std::lock_guard lock(state_->mu);
  return state_->shares.at(id_).ready;
}

CancellationToken HeldOffers::Share::ready_signal() const {
  std::lock_guard lock(state_->mu);
  return state_->shares.at(id_).ready_signal;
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

void HeldOffers::Share::at_work(bool working, Clock::time_point now) {
  std::lock_guard lock(state_->mu);
  Entry& entry = state_->shares.at(id_);
  if (entry.pace) entry.pace->at_work(working, now);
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
  std::vector<CancellationToken> signals;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mu);
    const std::size_t others = device_of(state_->granted, device).held;
    std::vector<std::uint64_t> give_way;
    WF_TRY(grants(*state_, device, others, 0, bytes, chosen, now, give_way));
    calls = let_give_way(*state_, give_way);
    id = state_->next_id++;
    Entry& entry = state_->shares[id];
    entry.device = device;
    entry.chosen = chosen;
    set_bytes(*state_, entry, bytes);
    if (fits_in_memory(*state_, entry, bytes)) {
      entry.ready = true;
      change(*state_, state_->resident, entry, 0, bytes);
      signals.push_back(entry.ready_signal);
    }
  }
  call_all(calls);
  fire_all(signals);
  return std::unique_ptr<Share>(new Share(state_, id));
}

std::size_t HeldOffers::held(const std::string& device) const {
  std::lock_guard lock(state_->mu);
  std::size_t sum = 0;
  for (const auto& [id, entry] : state_->shares) {
    if (entry.device == device) sum += entry.bytes;
  }
  return sum;
}

std::size_t HeldOffers::held() const {
  std::lock_guard lock(state_->mu);
  std::size_t sum = 0;
  for (const auto& [id, entry] : state_->shares) sum += entry.bytes;
  return sum;
}

HeldOffers::Counted HeldOffers::counted(const std::string& device) const {
  std::lock_guard lock(state_->mu);
  return Counted{device_of(state_->granted, device).held, device_of(state_->resident, device).held};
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
