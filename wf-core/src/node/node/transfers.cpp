#include "node/transfers.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace wf {

namespace {

// A publication is due when the last one is at least 100 ms old; a clock
// reading before it counts as too early.
bool publication_due(const TransferEntry& entry, Clock::time_point now) {
  return now >= entry.last_published && now - entry.last_published >= kProgressPublishInterval;
}

// Applies `change` to the row of `key` under the table's lock, unless
// another attempt than `attempt` owns it; when it asks for a publication,
// publishes a copy of the row after unlocking. False when there was no row
// to change.
template <class F>
bool change_entry(Node& node, const TransferKey& key, std::uint64_t attempt, F change) {
  bool found = false;
  std::optional<TransferSnapshot> published =
      node.transfers.with([&](TransferTable& table) -> std::optional<TransferSnapshot> {
        auto it = table.find(key);
        if (it == table.end()) return std::nullopt;
        TransferEntry& entry = it->second;
        if (attempt != 0 && entry.attempt != attempt) return std::nullopt;
        found = true;
        const Clock::time_point now = Clock::now();
        if (!change(entry, now)) return std::nullopt;
        entry.last_published = now;
        return entry.view;
      });
  if (published) node.publish(Event::Transfer{std::move(*published)});
  return found;
}

asio::awaitable<void> forget_transfer_task(std::shared_ptr<Node> node, TransferKey key) {
  auto waited = co_await race(sleep_for(kFinishedTransferLinger), node->shutdown);
  if (!waited.finished()) co_return;
  node->transfers.with([&](TransferTable& table) {
    auto it = table.find(key);
    // A row that went back below done meanwhile (a re-sent offer) stays.
    if (it != table.end() && is_finished(it->second.view.state)) table.erase(it);
  });
}

// Lets the rate of an active transfer fall while no bytes move: each tick
// that finds no report since the one before publishes the lower rate of the
// window. Ends when the row is gone or no longer active.
asio::awaitable<void> rate_fall_task(std::shared_ptr<Node> node, TransferKey key) {
  for (;;) {
    auto waited = co_await race(sleep_for(kRateFallTick), node->shutdown);
    if (!waited.finished()) co_return;
    bool watching = false;
    std::optional<TransferSnapshot> published =
        node->transfers.with([&](TransferTable& table) -> std::optional<TransferSnapshot> {
          auto it = table.find(key);
          if (it == table.end()) return std::nullopt;
          TransferEntry& entry = it->second;
          if (entry.view.state != TransferState::Active) {
            entry.rate_watched = false;
            return std::nullopt;
          }
          watching = true;
          const Clock::time_point now = Clock::now();
          const std::optional<Clock::time_point> newest = entry.rate.newest();
          if (!newest || *newest > now || now - *newest < kRateFallTick) return std::nullopt;
          const std::uint64_t bps = entry.rate.rate_at(now);
          if (bps >= entry.view.bps) return std::nullopt;
          entry.view.bps = bps;
          entry.last_published = now;
          return entry.view;
        });
    if (published) node->publish(Event::Transfer{std::move(*published)});
    if (!watching) co_return;
  }
}

void record_stop(const std::shared_ptr<Node>& node, const TransferKey& key, TransferState state,
                 std::optional<std::string> error, std::uint64_t attempt,
                 std::optional<std::int64_t> retry_at) {
  const bool changed =
      change_entry(*node, key, attempt, [&](TransferEntry& entry, Clock::time_point) {
        entry.view.state = state;
        entry.view.error = std::move(error);
        entry.view.retry_at = retry_at;
        entry.view.current_file.clear();
        entry.view.bps = 0;
        entry.rate.clear();
        return true;
      });
  if (changed && is_finished(state)) node->spawn(forget_transfer_task(node, key));
}

}  // namespace

ProgressFn progress_context(std::shared_ptr<Node> node, TransferKey key, std::uint64_t attempt) {
  return [node = std::move(node), key = std::move(key), attempt](TransferProgress report) {
    update_transfer_entry(*node, key, std::move(report), attempt);
  };
}

void update_transfer_entry(Node& node, const TransferKey& key, TransferProgress report,
                           std::uint64_t attempt) {
  if (auto* moved = std::get_if<progress::BytesMoved>(&report)) {
    update_transfer_rate(node, key, moved->count, attempt);
    return;
  }
  change_entry(node, key, attempt, [&](TransferEntry& entry, Clock::time_point now) {
    TransferSnapshot& view = entry.view;
    bool publish = true;
    std::visit(
        [&](auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, progress::SetState>) {
            view.state = r.state;
            view.error.reset();
            view.retry_at.reset();
          } else if constexpr (std::is_same_v<R, progress::Resumed>) {
            view.done_bytes = r.bytes_done;
            view.files_done = r.files_done;
          } else if constexpr (std::is_same_v<R, progress::FileDone>) {
            ++view.files_done;
          } else if constexpr (std::is_same_v<R, progress::FileStarted>) {
            view.current_file = std::move(r.path);
            publish = publication_due(entry, now);
          } else if constexpr (std::is_same_v<R, progress::SavedPaths>) {
            view.paths = std::move(r.paths);
          }
        },
        report);
    if (is_stopped(view.state)) view.bps = 0;
    return publish;
  });
}

void update_transfer_rate(Node& node, const TransferKey& key, std::uint64_t count,
                          std::uint64_t attempt) {
  bool watch = false;
  change_entry(node, key, attempt, [&](TransferEntry& entry, Clock::time_point now) {
    entry.view.done_bytes += count;
    entry.view.bps = entry.rate.add(now, count);
    watch = !std::exchange(entry.rate_watched, true);
    return publication_due(entry, Clock::now());
  });
  if (watch) node.spawn(rate_fall_task(node.shared_from_this(), key));
}

void set_transfer_state(const std::shared_ptr<Node>& node, const TransferKey& key,
                        TransferState state, std::optional<std::string> error,
                        std::uint64_t attempt) {
  record_stop(node, key, state, std::move(error), attempt, std::nullopt);
}

void set_transfer_interrupted(const std::shared_ptr<Node>& node, const TransferKey& key,
                              std::string error, std::int64_t retry_at) {
  record_stop(node, key, TransferState::Interrupted, std::move(error), 0, retry_at);
}

std::vector<TransferSnapshot> transfer_views(Node& node) {
  return node.transfers.with([](const TransferTable& table) {
    std::vector<TransferSnapshot> views;
    views.reserve(table.size());
    for (const auto& [key, entry] : table) views.push_back(entry.view);
    return views;
  });
}

}  // namespace wf
