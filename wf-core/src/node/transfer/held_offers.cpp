#include "transfer/held_offers.h"

#include <algorithm>
#include <vector>

#include "platform/memory.h"

namespace wf {

namespace {

std::size_t beyond(std::size_t held, std::size_t small) { return held > small ? held - small : 0; }

// Whether a device that holds `now` in all, `others` of it in shares other
// than the one asked for, may hold `bytes` in that one. REQUIRES: state.mu
// held.
Status grants(const HeldOffersState& state, std::size_t now, std::size_t others,
              std::size_t bytes) {
  const HeldOfferLimits& limits = state.limits;
  if (others > 0 && others + bytes > limits.device) return Error(std::string(kDeviceOffersFull));
  const std::size_t rest = state.beyond_small - beyond(now, limits.small);
  if (rest + beyond(others + bytes, limits.small) > limits.all) {
    return Error(std::string(kAllOffersFull));
  }
  return {};
}

// Moves what `device` holds from `from` to `to`. REQUIRES: state.mu held.
void change(HeldOffersState& state, const std::string& device, std::size_t from, std::size_t to) {
  const std::size_t small = state.limits.small;
  state.beyond_small = state.beyond_small - beyond(from, small) + beyond(to, small);
  if (to == 0) {
    state.devices.erase(device);
  } else {
    state.devices[device] = to;
  }
}

std::size_t held_by(const HeldOffersState& state, const std::string& device) {
  auto it = state.devices.find(device);
  return it == state.devices.end() ? 0 : it->second;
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
  {
    std::lock_guard lock(state_->mu);
    const std::size_t held = held_by(*state_, device_);
    change(*state_, device_, held, held - bytes_);
  }
  if (bytes_ >= kReleaseAfterBytes) platform::release_free_memory();
}

Status HeldOffers::Share::resize(std::size_t bytes) {
  std::lock_guard lock(state_->mu);
  const std::size_t held = held_by(*state_, device_);
  if (bytes > bytes_) WF_TRY(grants(*state_, held, held - bytes_, bytes));
  change(*state_, device_, held, held - bytes_ + bytes);
  bytes_ = bytes;
  return {};
}

HeldOffers::HeldOffers(HeldOfferLimits limits)
    : state_(std::make_shared<HeldOffersState>(limits)) {}

Result<std::unique_ptr<HeldOffers::Share>> HeldOffers::take(const std::string& device,
                                                            std::size_t bytes) {
  std::lock_guard lock(state_->mu);
  const std::size_t held = held_by(*state_, device);
  WF_TRY(grants(*state_, held, held, bytes));
  change(*state_, device, held, held + bytes);
  return std::unique_ptr<Share>(new Share(state_, device, bytes));
}

std::size_t HeldOffers::held(const std::string& device) const {
  std::lock_guard lock(state_->mu);
  return held_by(*state_, device);
}

std::size_t HeldOffers::held() const {
  std::lock_guard lock(state_->mu);
  std::size_t sum = 0;
  for (const auto& [device, bytes] : state_->devices) sum += bytes;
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
