/*
 * Accounts for frame bytes without allocating any: a Share stamps its Holder from feeds_ and asks
 * grow, which may take other holders' grants under mu_ and cancels their signals after unlocking.
 * used_ stays the sum of held over holders_, which lists just the holders with bytes.
 */
#include "secure/frame_memory.h"

#include <vector>

namespace wf {

std::size_t FrameMemory::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

bool FrameMemory::grow(Holder& holder, std::size_t bytes) {
  std::vector<CancellationToken> dropped;
  {
    std::lock_guard lock(mu_);
    if (holder.given_up || bytes > capacity_) return false;
    if (bytes <= holder.held) return true;
    const std::size_t more = bytes - holder.held;
    // Room enough once every other frame is gone: drop the ones fed
    // longest ago until it fits.
    while (used_ + more > capacity_) {
      // Ends up set: bytes fits capacity_, so an overrun means others hold some. With capacity
      // 100, used_ 90 and a growth from 10 to 40, dropping a holder of 50 leaves 40 + 30 = 70.
      Holder* stalest = nullptr;
      for (Holder* h : holders_) {
        if (h == &holder) continue;
        if (stalest == nullptr || h->last_fed < stalest->last_fed) stalest = h;
      }
      used_ -= stalest->held;
      stalest->held = 0;
      stalest->given_up = true;
      holders_.erase(stalest);
      // Copied, because the dropped reader may destroy its Holder once mu_ is released.
      dropped.push_back(stalest->given_up_signal);
    }
    holder.held = bytes;
    used_ += more;
    holders_.insert(&holder);
  }
  // Outside the lock: a reader woken by its signal may run at once.
  for (const CancellationToken& signal : dropped) signal.cancel();
  return true;
}

void FrameMemory::shrink(Holder& holder, std::size_t bytes) {
  std::lock_guard lock(mu_);
  // Also ends here for a given-up share: held is already 0, so used_ is not reduced twice.
  if (bytes >= holder.held) return;
  used_ -= holder.held - bytes;
  holder.held = bytes;
  if (bytes == 0) holders_.erase(&holder);
}

FrameMemory::Share::Share(std::shared_ptr<FrameMemory> memory)
    : memory_(std::move(memory)), holder_(std::make_unique<Holder>()) {}

FrameMemory::Share::~Share() {
  if (holder_) memory_->shrink(*holder_, 0);
}

bool FrameMemory::Share::grow_to(std::size_t bytes) {
  fed();
  return memory_->grow(*holder_, bytes);
}

void FrameMemory::Share::shrink_to(std::size_t bytes) { memory_->shrink(*holder_, bytes); }

void FrameMemory::Share::fed() { holder_->last_fed = memory_->feeds_.fetch_add(1); }

std::size_t FrameMemory::Share::held() const {
  std::lock_guard lock(memory_->mu_);
  return holder_->held;
}

bool FrameMemory::Share::given_up() const {
  std::lock_guard lock(memory_->mu_);
  return holder_->given_up;
}

}  // namespace wf
