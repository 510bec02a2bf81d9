#include "async/wait_list.h"

#include <system_error>
#include <unordered_map>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/completion.h"

namespace wf::detail {

// Every wait parked on an execution context, so that shutting the context
// down destroys the frames of coroutines that will never be woken (as Asio
// does for its own pending operations) instead of leaking them or letting
// them die after the context.
class ParkService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ParkService(asio::execution_context& ctx) : service(ctx) {}

  // REQUIRES: the node's owner mutex is held (lock order: owner, service).
  void add(const std::shared_ptr<WaitNode>& node) {
    std::lock_guard lk(mu_);
    parked_[node.get()] = node;
  }
  void remove(WaitNode* node) {
    std::lock_guard lk(mu_);
    parked_.erase(node);
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<WaitNode>> nodes;
    {
      std::lock_guard lk(mu_);
      for (auto& [raw, weak] : parked_) {
        if (auto node = weak.lock()) nodes.push_back(std::move(node));
      }
    }
    for (auto& node : nodes) {
      std::unique_ptr<ParkedCompletion> dropped;
      std::shared_ptr<WaitSite> owner = node->owner_;
      if (!owner) continue;
      {
        std::lock_guard lk(owner->mu);
        if (node->list_ != nullptr) {
          node->unlink();
          dropped = std::move(node->completion_);
        }
      }
      // Destroying the handler destroys the coroutine's frame, whose
      // destructors may lock primitives again: no lock is held here.
      dropped.reset();
    }
  }

  std::mutex mu_;
  std::unordered_map<WaitNode*, std::weak_ptr<WaitNode>> parked_;  // guarded by mu_
};

asio::execution_context::id ParkService::id;

bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

WaitNode::~WaitNode() = default;

void WaitNode::unlink() {
  list_->nodes_.erase(pos_);
  list_ = nullptr;
  if (service_ != nullptr) {
    service_->remove(this);
    service_ = nullptr;
  }
}

std::shared_ptr<WaitNode> WaitList::pop_front(bool granted) {
  std::shared_ptr<WaitNode> node = nodes_.front();
  node->unlink();
  node->granted_ = granted;
  return node;
}

std::vector<std::shared_ptr<WaitNode>> WaitList::pop_all() {
  std::vector<std::shared_ptr<WaitNode>> all(nodes_.begin(), nodes_.end());
  for (auto& node : all) node->unlink();
  return all;
}

void wake(const std::shared_ptr<WaitNode>& node) {
  // Unlinked nodes are owned by their waker alone: neither the cancellation
  // handler nor the park service touches a node that is not linked.
  std::unique_ptr<ParkedCompletion> completion = std::move(node->completion_);
  if (completion) completion->post({});
}

void wake(const std::vector<std::shared_ptr<WaitNode>>& nodes) {
  for (const auto& node : nodes) wake(node);
}

// Gives the park coroutine access to the node's private state.
struct ParkAccess {
  template <class Handler>
  static void initiate(Handler handler, const std::shared_ptr<WaitSite>& site,
                       const std::shared_ptr<WaitNode>& node, FunctionRef<bool()> ready) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto& service = asio::use_service<ParkService>(
        asio::query(asio::get_associated_executor(handler), asio::execution::context));
    auto completion = make_completion<std::error_code>(std::move(handler));
    {
      std::lock_guard lk(site->mu);
      node->owner_ = site;
      if (ready()) {
        node->granted_ = true;
      } else {
        if (slot.is_connected()) {
          // Runs on the waiter's strand, so it cannot interleave with the
          // resumption of this coroutine.
          slot.assign([node](asio::cancellation_type) { cancel(node); });
        }
        WaitList& list = site->waiters;
        list.nodes_.push_back(node);
        node->pos_ = std::prev(list.nodes_.end());
        node->list_ = &list;
        node->service_ = &service;
        node->completion_ = std::move(completion);
        service.add(node);
        return;
      }
    }
    completion->post({});
  }

  static void cancel(const std::shared_ptr<WaitNode>& node) {
    std::unique_ptr<ParkedCompletion> completion;
    {
      std::lock_guard lk(node->owner_->mu);
      if (node->list_ == nullptr) return;  // already woken: the waiter sees the cancellation
      node->unlink();
      completion = std::move(node->completion_);
    }
    completion->post(asio::error::operation_aborted);
  }

  static bool take_granted(WaitNode& node) {
    std::lock_guard lk(node.owner_->mu);
    return std::exchange(node.granted_, false);
  }
};

asio::awaitable<void> park(std::shared_ptr<WaitSite> site, FunctionRef<bool()> ready,
                           FunctionRef<void()> give_back) {
  auto node = std::make_shared<WaitNode>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&](auto handler) { ParkAccess::initiate(std::move(handler), site, node, ready); },
      asio::use_awaitable);
  // Woken, but a cancellation may have arrived between the wake-up and this
  // resumption; the waiter then must not keep what it was handed.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    if (ParkAccess::take_granted(*node)) give_back();
    throw std::system_error(asio::error::operation_aborted);
  }
}

asio::awaitable<void> park(std::shared_ptr<WaitSite> site, FunctionRef<bool()> ready) {
  static constexpr auto nothing = [] {};
  return park(std::move(site), ready, nothing);
}

}  // namespace wf::detail
