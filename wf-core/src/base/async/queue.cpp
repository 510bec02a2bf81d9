/*
 * Counts the sending ends; the drop that takes the count to zero wakes a parked receiver, so
 * recv() can see the end.
 */
#include "async/queue.h"

namespace wf::detail {

std::shared_ptr<WaitNode> QueueCore::take_receiver() {
  if (waiters.empty()) return nullptr;
  return waiters.pop_front();
}

void QueueCore::add_sender() {
  std::lock_guard lk(mu);
  ++senders;
}

void QueueCore::drop_sender() {
  std::shared_ptr<WaitNode> receiver;
  {
    std::lock_guard lk(mu);
    if (--senders == 0) receiver = take_receiver();
  }
  if (receiver) wake(receiver);
}

}  // namespace wf::detail
