#include "async/broadcast.h"

namespace wf::detail {

void BroadcastCore::close() {
  std::vector<std::shared_ptr<WaitNode>> woken;
  {
    std::lock_guard lk(mu);
    closed = true;
    woken = waiters.pop_all();
  }
  wake(woken);
}

void BroadcastCore::drop_receiver() {
  std::lock_guard lk(mu);
  --receivers;
}

}  // namespace wf::detail
