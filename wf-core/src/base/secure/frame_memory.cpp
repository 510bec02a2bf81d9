#include "secure/frame_memory.h"

#include <vector>

namespace wf {

std::size_t FrameMemory::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

bool FrameMemory::grow(Holder& holder, std::size_t bytes) {
  std::vector<CancellationToken> dropped;
  bool granted = false;
  {
    std::lock_guard lock(mu_);
    if (holder.given_up) return false;
    if (bytes <= holder.held) return true;
    const std::size_t more = bytes - holder.held;
    for (;;) {
      if (used_ + more <= capacity_) {
        granted = true;
        break;
      }
      Holder* victim = nullptr;
      for (Holder* h : holders_) {
        if (h == &holder) continue;
        if (victim == nullptr || h->held > victim->held ||
            (h->held == victim->held && h->since < victim->since)) {
          victim = h;
        }
      }
      if (victim == nullptr || victim->held < bytes) break;
      used_ -= victim->held;
      victim->held = 0;
      victim->given_up = true;
      holders_.erase(victim);
      dropped.push_back(victim->given_up_signal);
    }
    if (granted) {
      if (holder.held == 0) holder.since = next_since_++;
      holder.held = bytes;
      used_ += more;
      holders_.insert(&holder);
    }
  }
  // Outside the lock: a reader woken by its signal may run at once.
  for (const CancellationToken& signal : dropped) signal.cancel();
  return granted;
}

void FrameMemory::shrink(Holder& holder, std::size_t bytes) {
  std::lock_guard lock(mu_);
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

bool FrameMemory::Share::grow_to(std::size_t bytes) { return memory_->grow(*holder_, bytes); }

void FrameMemory::Share::shrink_to(std::size_t bytes) { memory_->shrink(*holder_, bytes); }

std::size_t FrameMemory::Share::held() const {
  std::lock_guard lock(memory_->mu_);
  return holder_->held;
}

bool FrameMemory::Share::given_up() const {
  std::lock_guard lock(memory_->mu_);
  return holder_->given_up;
}

}  // namespace wf
