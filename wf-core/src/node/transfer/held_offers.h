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
//   - and, for a device the user did not choose, what all such devices
//     hold beyond the first `small` bytes of each stays within the bound
//     for all: new device keys cost nothing, so many devices together hold
//     no more than that bound and `small` each, while the ordinary offer of
//     a device (a few thousand files with names of ordinary length) still
//     comes in when others hold all they may.
// A device the user chose by their own act (node/chosen_devices.h) is held
// to its own bound only: its shares are outside the bound for all, so that
// no other device's offers ever keep it out, and they never give way.
//
// The bound for all must not be kept by transfers that hold their room and
// do not move. So a device that holds nothing else, refused for the bound
// for all, makes room: the shares of other devices (not chosen) whose
// transfers are under way and not moving (moving_window.h: less than
// kMovingFloor within the last window, counting only the time the
// transfer waits on its sender) give way to it, the largest first and
// only as many as it needs; without enough of them it is refused and none
// gives way. Only a share whose end lowers what counts in the bound for
// all gives way: what a device holds within its first `small` bytes never
// does, since it counts nowhere. A share that gives way is told to end its
// transfer at once (it ends interrupted, its sender told to try again, and
// resumes as after any interruption). Its offer is still in memory until
// its transfer has let go of it: from the moment it gives way the share
// counts for no grant, but it counts in memory until it is destroyed.
//
// A share is granted at once, and its room is kept for it from then on,
// but its offer may be put in memory (its frame decoded) only once it is
// ready: once what is in memory, the offers that gave way and have not let
// go included, leaves it room within the bound for all. The new share of a
// device that made room is so ready the short moment after the transfers
// that gave way for it have let go, and the memory held never passes the
// bounds, not even for that moment. A share outside the bound for all (a
// chosen device's, or within its device's first `small` bytes) is ready at
// once. An offer that waits for the user's answer is not under way: the
// wait ends by itself within a minute, and the user may be looking at it.
//
// A share that is not granted is no refusal for good: the offer is to come
// again later, once other transfers have ended.
//
// The memory a share's offer freed (which its holder let go first) goes
// back to the system once the shares given back since the last time add up
// to kReleaseAfterBytes: offers of any size give their memory back, and a
// stream of small ones does not ask for it at every close.
//
// Safe for concurrent use; a share is given back when it is destroyed.
// Every operation takes the present moment, `now`, so that tests can choose
// it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "async/cancellation_token.h"
#include "secure/frame.h"
#include "transfer/moving_window.h"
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

// Shares of this many bytes in all, given back, give the freed memory back
// to the system.
inline constexpr std::size_t kReleaseAfterBytes = 1024 * 1024;

// Why a share is not granted: its device holds too much, or all devices
// do. The receiver tells the sender so as a failure of its storage
// (kStorageErrorCode), which a sender takes as one to try again after a
// pause.
inline constexpr std::string_view kDeviceOffersFull =
    "the receiving device holds too many open transfers of this device";
inline constexpr std::string_view kAllOffersFull =
    "the receiving device holds too many open transfers";
// Why a transfer that was not moving ended to make room for another
// device's offer: the receiver's row says so, and its sender is told so as
// a failure of the receiver's storage, which it tries again later.
inline constexpr std::string_view kGaveWay =
    "the transfer stopped moving and its room went to another device's offer";

// The shares' common state, under one lock.
struct HeldOffersState {
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string device;
    std::size_t bytes = 0;
    bool chosen = false;  // outside the bound for all; never gives way
    // Its offer may be in memory: counted in `resident` from then on.
    bool ready = false;
    // Gave way: counted in `granted` no more, in `resident` until it goes.
    bool gone = false;
    // Once its transfer is under way: whether it moves, and what ends it
    // when it gives way.
    std::optional<MovingWindow> pace;
    std::function<void()> give_way;
    CancellationToken ready_signal;  // fired once it is ready
  };
  // What one device holds: in all, and of that in the bound for all.
  struct Device {
    std::size_t held = 0;
    std::size_t counted = 0;
  };
  // What shares hold, per device and beyond the first `small` of each.
  struct Tally {
    std::map<std::string, Device> devices;
    std::size_t beyond_small = 0;  // the sum of what each counts beyond `small`
  };
  explicit HeldOffersState(HeldOfferLimits l) : limits(l) {}
  const HeldOfferLimits limits;
  mutable std::mutex mu;
  std::map<std::uint64_t, Entry> shares;  // guarded by mu
  // The shares that have not given way: what a new share is granted
  // against. Guarded by mu.
  Tally granted;
  // The shares whose offers may be in memory (ready, or gave way and not
  // yet gone): what a granted share waits on before it is ready. Guarded
  // by mu.
  Tally resident;
  std::uint64_t next_id = 1;  // guarded by mu
  // What the shares given back since the memory last went back to the
  // system held; guarded by mu.
  std::size_t freed = 0;
};

class HeldOffers {
 public:
  using Clock = HeldOffersState::Clock;

  class Share {
   public:
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();
    // Makes the share `bytes`: always granted when that is no more than
    // now; more is granted as take() grants a share, this one not counted
    // among what its device holds besides (and it may make room as take()
    // does), and, for a share that is ready, only when what is in memory
    // leaves room for the more: its offer is in memory already. When it is
    // not, the share stays as it was and the error says why
    // (kDeviceOffersFull, kAllOffersFull); the shares that gave way for it
    // have given way all the same, so that its offer, coming again, finds
    // the room. A share that gave way grows no more.
    Status resize(std::size_t bytes, Clock::time_point now = Clock::now());
    std::size_t bytes() const;
    // Whether the share's offer may be put in memory (see above).
    bool ready() const;
    // Fired once the share is ready (already, when it is).
    CancellationToken ready_signal() const;
    // The share's transfer is under way from `now`: from then on it keeps
    // its share only while it moves, kMovingFloor bytes within each
    // `window` (the first from `now`); while it does not, the share may
    // give way to another device's offer (see above). `give_way` is then
    // called once, on the thread of that offer, with no lock held, and
    // must end the transfer at once, whatever it waits on. A share of a
    // chosen device never gives way. REQUIRES: ready().
    void under_way(Clock::duration window, std::function<void()> give_way,
                   Clock::time_point now = Clock::now());
    // `bytes` more of the share's transfer arrived at `now`.
    void moved(std::uint64_t bytes, Clock::time_point now = Clock::now());
    // From `now` the receiver is at work for the transfer (true), or waits
    // on its sender again (false): the time at work does not count against
    // its window (MovingWindow::at_work).
    void at_work(bool working, Clock::time_point now = Clock::now());
    // Whether the share gave way to another device's offer.
    bool gave_way() const;

   private:
    friend class HeldOffers;
    Share(std::shared_ptr<HeldOffersState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    std::shared_ptr<HeldOffersState> state_;
    std::uint64_t id_;
  };

  explicit HeldOffers(HeldOfferLimits limits = {});
  HeldOffers(const HeldOffers&) = delete;
  HeldOffers& operator=(const HeldOffers&) = delete;

  // A share of `bytes` for a transfer of `device` (`chosen`: a device the
  // user chose, held to its own bound only), or why the bounds above do
  // not grant it (kDeviceOffersFull, kAllOffersFull). A device that holds
  // nothing else may make room: shares that do not move give way to it.
  // The share may have to wait before it is ready (see above).
  Result<std::unique_ptr<Share>> take(const std::string& device, std::size_t bytes,
                                      bool chosen = false, Clock::time_point now = Clock::now());

  // What the shares of `device` hold now, those that gave way and have not
  // gone included.
  std::size_t held(const std::string& device) const;
  // What all shares hold now, those that gave way and have not gone
  // included.
  std::size_t held() const;

  // What the shares of `device` count now: toward grants (those that have
  // not given way) and in memory (those whose offers may be in memory:
  // ready, or gave way and not gone yet). For tests.
  struct Counted {
    std::size_t granted = 0;
    std::size_t in_memory = 0;
  };
  Counted counted(const std::string& device) const;

 private:
  std::shared_ptr<HeldOffersState> state_;
};

// The heap memory `offer` holds in this process: its texts beyond the
// short ones kept inside a string, and its lists, each as the allocator
// hands out its blocks. A path of a few bytes costs some 40 bytes of list
// and no block; one of 4,000 bytes a block of 4,016.
std::size_t offer_memory(const Offer& offer);

}  // namespace wf
