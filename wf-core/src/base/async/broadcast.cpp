/*
 * Marks a broadcast channel closed and wakes every parked receiver.
 */
#include "async/broadcast.h"

namespace wf::detail {

void BroadcastCore::close() {
  std::vector<std::shared_ptr<WaitNode>> woken;
  {
    std::lock_guard lk(mu);
    closed = true;
    woken = waiters.pop_all();
  }
  // Done after unlocking, since a woken recv() locks mu again.
  wake(woken);
}

}  // namespace wf::detail
