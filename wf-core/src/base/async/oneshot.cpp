/*
 * Records under the lock that an end is gone; only the sender's going wakes a parked receiver,
 * whose recv() then ends.
 */
#include "async/oneshot.h"

namespace wf::detail {

void OneshotCore::drop_sender() {
  std::shared_ptr<WaitNode> receiver;
  {
    std::lock_guard lk(mu);
    if (!sender_alive) return;
    sender_alive = false;
    if (!waiters.empty()) receiver = waiters.pop_front();
  }
  if (receiver) wake(receiver);
}

void OneshotCore::drop_receiver() {
  std::lock_guard lk(mu);
  receiver_alive = false;
}

}  // namespace wf::detail
