/*
 * Carries each change of a transfer from the book to the front ends: a report or a stop goes to
 * `node.transfers`, and the row it hands back, if any, is published. The same answer decides
 * whether a follow-up task is spawned, one to lower the rate or one to remove a finished row. Both
 * tasks hold the node through a shared pointer and end early once its shutdown fires.
 */
#include "node/transfers.h"

#include <utility>

namespace wf {

namespace {

// Publishes the row a change gave, if any.
void publish_row(Node& node, std::optional<TransferSnapshot> row) {
  if (row) node.publish(Event::Transfer{std::move(*row)});
}

// Takes node and key by value: the coroutine frame keeps them through the wait, after the caller's
// references are gone.
asio::awaitable<void> forget_transfer_task(std::shared_ptr<Node> node, TransferKey key) {
  auto waited = co_await race(sleep_for(kFinishedTransferLinger), node->shutdown);
  if (!waited.finished()) co_return;
  node->transfers.forget_finished(key);
}

// Lets the rate of an active transfer fall while no bytes move: each tick
// publishes the lower rate of the window, if any. Ends when the row is gone
// or no longer active.
asio::awaitable<void> rate_fall_task(std::shared_ptr<Node> node, TransferKey key) {
  for (;;) {
    auto waited = co_await race(sleep_for(kRateFallTick), node->shutdown);
    if (!waited.finished()) co_return;
    // By RateWindow's rule, a lone sample of 600 bytes gives 600 bytes per second after 1 s, 300
    // after 2 s and 0 past 3 s.
    RateLook look = node->transfers.look_at_rate(key);
    // Published before `watching` is tested, so a row handed back by the last look still goes out.
    publish_row(*node, std::move(look.publish));
    if (!look.watching) co_return;
  }
}

void record_stop(const std::shared_ptr<Node>& node, const TransferKey& key, TransferState state,
                 std::optional<std::string> error, std::uint64_t attempt,
                 std::optional<std::int64_t> retry_at) {
  RowUpdate update = node->transfers.stop(key, attempt, state, std::move(error), retry_at);
  publish_row(*node, std::move(update.publish));
  // Interrupted ranks below Done, so an interrupted row gets no removal task and stays listed.
  if (update.found && is_finished(state)) node->spawn(forget_transfer_task(node, key));
}

}  // namespace

ProgressFn progress_context(std::shared_ptr<Node> node, TransferKey key, std::uint64_t attempt) {
  return [node = std::move(node), key = std::move(key), attempt](TransferProgress report) {
    update_transfer_entry(*node, key, std::move(report), attempt);
  };
}

void update_transfer_entry(Node& node, const TransferKey& key, TransferProgress report,
                           std::uint64_t attempt) {
  RowUpdate update = node.transfers.report(key, attempt, std::move(report));
  publish_row(node, std::move(update.publish));
  // The task needs shared ownership, so the node must already be held by a shared_ptr; otherwise
  // shared_from_this throws.
  if (update.watch_rate) node.spawn(rate_fall_task(node.shared_from_this(), key));
}

void set_transfer_state(const std::shared_ptr<Node>& node, const TransferKey& key,
                        TransferState state, std::optional<std::string> error,
                        std::uint64_t attempt) {
  record_stop(node, key, state, std::move(error), attempt, std::nullopt);
}

void set_transfer_interrupted(const std::shared_ptr<Node>& node, const TransferKey& key,
                              std::string error, std::int64_t retry_at) {
  // Attempt 0 is the number outgoing rows carry; incoming offers are numbered above it.
  record_stop(node, key, TransferState::Interrupted, std::move(error), 0, retry_at);
}

std::vector<TransferSnapshot> transfer_views(Node& node) { return node.transfers.views(); }

}  // namespace wf
