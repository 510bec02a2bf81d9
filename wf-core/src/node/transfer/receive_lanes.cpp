/*
 * Tickets count themselves and their lanes in the shared owner under its mutex, from constructor
 * to destructor.
 */
#include "transfer/receive_lanes.h"

#include <utility>

#include "platform/memory.h"

namespace wf {

ReceiveLanes::Ticket::Ticket(std::shared_ptr<ReceiveLanes> owner) : owner_(std::move(owner)) {
  std::lock_guard lk(owner_->mu_);
  ++owner_->running_;
}

ReceiveLanes::Ticket::~Ticket() {
  bool last = false;
  {
    std::lock_guard lk(owner_->mu_);
    if (lane_) --owner_->taken_;
    last = --owner_->running_ == 0;
  }
  // Runs after the lock is dropped, so other tickets need not wait for it.
  if (last) platform::release_free_memory();
}

bool ReceiveLanes::Ticket::take_lane() {
  // A second count would leak a lane: the destructor gives back just one.
  if (lane_) return true;
  std::lock_guard lk(owner_->mu_);
  if (owner_->taken_ < owner_->lanes_) {
    ++owner_->taken_;
    lane_ = true;
  }
  return lane_;
}

}  // namespace wf
