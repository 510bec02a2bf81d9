// What the open incoming transfers may hold in memory for their offers,
// per device and for all devices together.
//
// An incoming transfer holds its offer, every path in it, from the moment
// the offer's frame is whole until the transfer ends; one valid offer may
// hold some 18 MB, and a device may open any number of transfers. So each
// transfer holds a share of its device's room: first the size of the
// offer's frame, taken before the frame is decoded (decoding costs some
// times the frame's size, and a device must not have many large frames
// decoded at once), then what the decoded offer costs (offer_memory()). A
// share is granted only when
//   - its device holds nothing else, or all its device holds stays within
//     the device's bound: any one valid offer comes in on its own, and a
//     device that holds one large offer cannot add a second;
//   - and what all devices hold beyond the first `small` bytes of each
//     stays within the bound for all: new device keys cost nothing, so many
//     devices together hold no more than that bound and `small` each, while
//     the ordinary offer of a device (a few thousand files with names of
//     ordinary length) still comes in when others hold all they may.
// A share that is not granted is no refusal for good: the offer is to come
// again later, once other transfers have ended.
//
// When a share of at least kReleaseAfterBytes goes, the memory its offer
// freed (which its holder let go first) goes back to the system.
//
// Safe for concurrent use; a share is given back when it is destroyed.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "secure/frame.h"
#include "util/result.h"

namespace wf {

struct HeldOfferLimits {
  // What one device's transfers may hold, unless it holds one offer alone.
  std::size_t device = 8 * 1024 * 1024;
  // What all devices together may hold beyond the first `small` of each.
  std::size_t all = 24 * 1024 * 1024;
  // What each device may hold outside the bound for all: an ordinary offer.
  std::size_t small = 256 * 1024;
};

// A share this large, given back, gives the freed memory back to the
// system.
inline constexpr std::size_t kReleaseAfterBytes = 1024 * 1024;

// Why a share is not granted: its device holds too much, or all devices
// do. The receiver tells the sender so as a failure of its storage
// (kStorageErrorCode), which a sender takes as one to try again after a
// pause.
inline constexpr std::string_view kDeviceOffersFull =
    "the receiving device holds too many open transfers of this device";
inline constexpr std::string_view kAllOffersFull =
    "the receiving device holds too many open transfers";

// The shares' common state, under one lock.
struct HeldOffersState {
  explicit HeldOffersState(HeldOfferLimits l) : limits(l) {}
  const HeldOfferLimits limits;
  mutable std::mutex mu;
  std::map<std::string, std::size_t> devices;  // what each device holds; guarded by mu
  std::size_t beyond_small = 0;  // the sum of what each holds beyond `small`; guarded by mu
};

class HeldOffers {
 public:
  class Share {
   public:
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();
    // Makes the share `bytes`: always granted when that is no more than
    // now; more is granted as take() grants a share, this one not counted
    // among what its device holds besides. When it is not, the share stays
    // as it was and the error says why (kDeviceOffersFull, kAllOffersFull).
    Status resize(std::size_t bytes);
    std::size_t bytes() const { return bytes_; }

   private:
    friend class HeldOffers;
    Share(std::shared_ptr<HeldOffersState> state, std::string device, std::size_t bytes)
        : state_(std::move(state)), device_(std::move(device)), bytes_(bytes) {}
    std::shared_ptr<HeldOffersState> state_;
    std::string device_;
    std::size_t bytes_;
  };

  explicit HeldOffers(HeldOfferLimits limits = {});
  HeldOffers(const HeldOffers&) = delete;
  HeldOffers& operator=(const HeldOffers&) = delete;

  // A share of `bytes` for a transfer of `device`, or why the bounds above
  // do not grant it (kDeviceOffersFull, kAllOffersFull).
  Result<std::unique_ptr<Share>> take(const std::string& device, std::size_t bytes);

  // What the shares of `device` hold now.
  std::size_t held(const std::string& device) const;
  // What all shares hold now.
  std::size_t held() const;

 private:
  std::shared_ptr<HeldOffersState> state_;
};

// The heap memory `offer` holds in this process: its texts beyond the
// short ones kept inside a string, and its lists, each as the allocator
// hands out its blocks. A path of a few bytes costs some 40 bytes of list
// and no block; one of 4,000 bytes a block of 4,016.
std::size_t offer_memory(const Offer& offer);

}  // namespace wf
