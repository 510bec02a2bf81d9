// The parking place shared by every waiting primitive of the toolkit (queue,
// broadcast, one-shot, notify, semaphore, cancellation token, task join).
//
// A primitive keeps its state behind one std::mutex together with a WaitList
// of parked coroutines. A coroutine that finds nothing to take calls park(),
// which links a WaitNode into the list under that mutex and suspends; whoever
// changes the state later unlinks nodes under the mutex and calls wake() on
// them after releasing it. The woken coroutine then looks at the state again.
//
// Cancellation (a task's abort, the interrupt of race()) reaches a parked
// coroutine through Asio's per-operation cancellation slot: a node still in
// its list is unlinked and its wait ends with operation_aborted. A node that
// was already woken when the cancellation arrives still ends with
// operation_aborted, and whatever was handed to it (a semaphore permit, a
// notification) is given back, so nothing is lost on the way.
//
// Internal to the toolkit; the public primitives are the other headers of
// this folder.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>

#include "util/function_ref.h"

namespace wf::detail {

class WaitNode;
struct ParkAccess;
class ParkService;
template <class... Args>
class Completion;
using ParkedCompletion = Completion<std::error_code>;

// FIFO of parked coroutines. Guarded by the mutex of the WaitSite it belongs
// to: every member is called with that mutex held.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const { return nodes_.empty(); }

  // Unlinks the oldest node. With `granted`, the node is marked as having
  // received something that must be given back if its wait is cancelled.
  // The caller must pass the node to wake() after releasing the mutex.
  // REQUIRES: !empty().
  std::shared_ptr<WaitNode> pop_front(bool granted = false);

  // Unlinks every node, oldest first; wake each after releasing the mutex.
  std::vector<std::shared_ptr<WaitNode>> pop_all();

 private:
  friend class WaitNode;
  friend struct ParkAccess;
  std::list<std::shared_ptr<WaitNode>> nodes_;
};

// What a primitive's shared state derives from: the mutex that guards all of
// its fields and the list of coroutines parked on it. Held by shared_ptr so
// that parked waiters keep it alive.
struct WaitSite {
  std::mutex mu;
  WaitList waiters;  // guarded by mu
};

// One parked wait. Shared by its WaitList (while linked), the waiting
// coroutine and the cancellation handler. All fields are guarded by the
// owner's mutex.
class WaitNode {
 public:
  WaitNode() = default;
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;
  ~WaitNode();

 private:
  friend class WaitList;
  friend class ParkService;
  friend struct ParkAccess;
  friend void wake(const std::shared_ptr<WaitNode>& node);

  void unlink();

  std::shared_ptr<WaitSite> owner_;  // set while the wait lasts
  WaitList* list_ = nullptr;         // non-null while linked
  std::list<std::shared_ptr<WaitNode>>::iterator pos_;
  ParkService* service_ = nullptr;  // registry of parked waits, while linked
  std::unique_ptr<ParkedCompletion> completion_;
  bool granted_ = false;
};

// Resumes the coroutine of a node unlinked by pop_front() or pop_all().
// REQUIRES: called without the owner's mutex held.
void wake(const std::shared_ptr<WaitNode>& node);
void wake(const std::vector<std::shared_ptr<WaitNode>>& nodes);

// Suspends the calling coroutine on `site` until it is woken.
//
// Under site->mu, `ready()` is asked first; when it returns true the wait
// ends at once (and counts as granted: `ready` is expected to have taken what
// it found). Otherwise the coroutine is linked at the back of site->waiters.
// When the wait is cancelled it throws std::system_error(operation_aborted);
// if it had been granted something by then, `give_back()` is called first,
// without the mutex.
//
// REQUIRES: the calling coroutine runs on a strand (every task of the
// toolkit's runtime does), so that cancellation and resumption are ordered.
asio::awaitable<void> park(std::shared_ptr<WaitSite> site, FunctionRef<bool()> ready,
                           FunctionRef<void()> give_back);
// Same, for waits that take nothing from the site when woken.
asio::awaitable<void> park(std::shared_ptr<WaitSite> site, FunctionRef<bool()> ready);

}  // namespace wf::detail
