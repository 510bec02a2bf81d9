#include "transfer/receive_lanes.h"

#include <utility>

#include "platform/memory.h"

namespace wf {

ReceiveLanes::Ticket::Ticket(std::shared_ptr<ReceiveLanes> owner) : owner_(std::move(owner)) {
  std::lock_guard lk(owner_->mu_);
  ++owner_->running_;
}

ReceiveLanes::Ticket::Ticket(Ticket&& other) noexcept
    : owner_(std::move(other.owner_)), lane_(std::exchange(other.lane_, false)) {}

ReceiveLanes::Ticket::~Ticket() {
  if (!owner_) return;
  bool last = false;
  {
    std::lock_guard lk(owner_->mu_);
    if (lane_) --owner_->taken_;
    last = --owner_->running_ == 0;
  }
  if (last) platform::release_free_memory();
}

bool ReceiveLanes::Ticket::take_lane() {
  if (lane_ || !owner_) return lane_;
  std::lock_guard lk(owner_->mu_);
  if (owner_->taken_ < owner_->lanes_) {
    ++owner_->taken_;
    lane_ = true;
  }
  return lane_;
}

}  // namespace wf
