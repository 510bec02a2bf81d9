/*
 * Keeps two tables, transfer rows and waiting offers, and runs each method as one section under
 * the lock of the table it touches, so a lookup and the change based on it cannot be split by
 * another thread. Progress reports and stops pass through one helper that checks the attempt,
 * applies the change and decides on a copy to publish. Rate looks, cancels and removals work on
 * the rows directly. The time of a row's last publication ties these together: it spaces out
 * progress and picks the newest incoming row of an id.
 */
#include "node/transfer_book.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace wf {

namespace {

// A publication is due when the last one is at least 100 ms old; a clock
// reading before it counts as too early.
bool publication_due(const TransferEntry& entry, Clock::time_point now) {
  // For a row published at 1000 ms, 1099 is too early and 1100 is due.
  return now >= entry.last_published && now - entry.last_published >= kProgressPublishInterval;
}

// Applies `change` to the row of `key`, unless another attempt than
// `attempt` owns it; when it asks for a publication, the row is stamped
// `now` and copied for it. REQUIRES: the rows' lock is held.
template <class F>
RowUpdate change_row(TransferTable& table, const TransferKey& key, std::uint64_t attempt,
                     Clock::time_point now, F change) {
  RowUpdate update;
  auto it = table.find(key);
  if (it == table.end()) return update;
  TransferEntry& entry = it->second;
  // A missing row and a row of another attempt look the same to the caller: found stays false and
  // nothing is changed.
  if (attempt != 0 && entry.attempt != attempt) return update;
  update.found = true;
  // The change stays in the row even when no publication is asked for, so figures held back now go
  // out with the next copy.
  if (!change(entry, now)) return update;
  entry.last_published = now;
  update.publish = entry.view;
  return update;
}

// The incoming row of `tid` published last.
std::optional<TransferKey> latest_incoming(const TransferTable& table, const std::string& tid) {
  std::optional<TransferKey> chosen;
  Clock::time_point latest{};
  for (const auto& [key, entry] : table) {
    // An empty sender marks an outgoing row. On equal times the row met first stays chosen: with
    // times 50, 80 and 80 the second row wins.
    if (key.tid != tid || key.sender.empty() || (chosen && entry.last_published <= latest)) {
      continue;
    }
    chosen = key;
    latest = entry.last_published;
  }
  return chosen;
}

// The row a cancel request for `tid` means (see TransferBook::cancel).
std::optional<TransferKey> row_to_cancel(const TransferTable& table, const std::string& tid) {
  if (table.count(TransferKey::outgoing(tid)) != 0) return TransferKey::outgoing(tid);
  return latest_incoming(table, tid);
}

}  // namespace

void TransferBook::put_row(const TransferKey& key, TransferEntry entry) {
  // The whole entry is replaced, so the token, task handle, attempt and rate samples of an older
  // row do not carry over.
  rows_.with([&](TransferTable& table) { table.insert_or_assign(key, std::move(entry)); });
}

void TransferBook::attach_delivery(const TransferKey& key, AbortHandle task) {
  rows_.with([&](TransferTable& table) {
    auto it = table.find(key);
    // A row that is already gone is not made again just to hold the handle.
    if (it != table.end()) it->second.task_handle = std::move(task);
  });
}

TransferSnapshot TransferBook::list_incoming(const TransferKey& key, std::uint64_t attempt,
                                             TransferSnapshot fresh,
                                             const CancellationToken& token) {
  return rows_.with([&](TransferTable& table) {
    auto it = table.find(key);
    if (it == table.end()) {
      TransferEntry entry;
      entry.view = std::move(fresh);
      it = table.emplace(key, std::move(entry)).first;
    }
    TransferEntry& entry = it->second;
    entry.cancel_token = token;
    // From here on, late reports that name the earlier attempt fail the check in change_row and
    // cannot alter the resumed row.
    entry.attempt = attempt;
    entry.view.state = TransferState::Waiting;
    entry.view.error.reset();
    // The stamp also starts the publication interval: bytes moved within the next 100 ms are
    // counted but not published by themselves.
    entry.last_published = now_();
    return entry.view;
  });
}

RowUpdate TransferBook::report(const TransferKey& key, std::uint64_t attempt,
                               TransferProgress report) {
  return rows_.with([&](TransferTable& table) {
    // Read under the rows' lock, because set_clock replaces the function under that same lock. The
    // one reading serves as both rate sample time and publication stamp.
    const Clock::time_point at = now_();
    if (auto* moved = std::get_if<progress::BytesMoved>(&report)) {
      // Stays false when the row is missing or belongs to another attempt, since the change below
      // is then not run.
      bool watch = false;
      RowUpdate update =
          change_row(table, key, attempt, at, [&](TransferEntry& entry, Clock::time_point now) {
            entry.view.done_bytes += moved->count;
            entry.view.bps = entry.rate.add(now, moved->count);
            // True for the first bytes and false afterwards, until look_at_rate clears the flag.
            // It is passed on even when no publication is due, so the watch does not wait for one.
            watch = !std::exchange(entry.rate_watched, true);
            return publication_due(entry, now);
          });
      update.watch_rate = watch;
      return update;
    }
    return change_row(table, key, attempt, at, [&](TransferEntry& entry, Clock::time_point now) {
      TransferSnapshot& view = entry.view;
      bool publish = true;
      std::visit(
          [&](auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, progress::SetState>) {
              view.state = r.state;
              // A row that moves on from a failed attempt must not keep showing that attempt's
              // error or retry time.
              view.error.reset();
              view.retry_at.reset();
            } else if constexpr (std::is_same_v<R, progress::Resumed>) {
              // These are totals, not additions: a row at 700 bytes that resumes at 500 shows 500,
              // and 64 more bytes then make 564.
              view.done_bytes = r.bytes_done;
              view.files_done = r.files_done;
            } else if constexpr (std::is_same_v<R, progress::FileDone>) {
              ++view.files_done;
            } else if constexpr (std::is_same_v<R, progress::FileStarted>) {
              view.current_file = std::move(r.path);
              publish = publication_due(entry, now);
            } else if constexpr (std::is_same_v<R, progress::SavedPaths>) {
              view.paths = std::move(r.paths);
            } else if constexpr (std::is_same_v<R, progress::AtWork> ||
                                 std::is_same_v<R, progress::ReadBack>) {
              // Nothing in the row changes, but the caller still learns from found whether the row
              // is listed and its own.
              publish = false;
            }
          },
          report);
      // Checked after each of these reports, not just a state change. The samples stay here; stop
      // clears them.
      if (is_stopped(view.state)) view.bps = 0;
      return publish;
    });
  });
}

RowUpdate TransferBook::stop(const TransferKey& key, std::uint64_t attempt, TransferState state,
                             std::optional<std::string> error,
                             std::optional<std::int64_t> retry_at) {
  return rows_.with([&](TransferTable& table) {
    return change_row(table, key, attempt, now_(), [&](TransferEntry& entry, Clock::time_point) {
      entry.view.state = state;
      entry.view.error = std::move(error);
      // An empty value also wipes a retry time left by an earlier stop.
      entry.view.retry_at = retry_at;
      entry.view.current_file.clear();
      entry.view.bps = 0;
      // The row can be taken over by a later attempt, whose first rate should not count samples
      // from this one.
      entry.rate.clear();
      return true;
    });
  });
}

RateLook TransferBook::look_at_rate(const TransferKey& key) {
  return rows_.with([&](TransferTable& table) {
    RateLook look;
    auto it = table.find(key);
    if (it == table.end()) return look;
    TransferEntry& entry = it->second;
    if (entry.view.state != TransferState::Active) {
      // Cleared in the same locked section that tells the watcher to end, so the next bytes moved
      // ask for a new watch.
      entry.rate_watched = false;
      return look;
    }
    look.watching = true;
    const Clock::time_point now = now_();
    const std::optional<Clock::time_point> newest = entry.rate.newest();
    // The watch goes on, but the rate is left alone. With the newest sample at 1000 ms, a look at
    // 1499 changes nothing and one at 1500 goes on.
    if (!newest || *newest > now || now - *newest < kRateFallTick) return look;
    const std::uint64_t bps = entry.rate.rate_at(now);
    // This path can lower the shown rate but not raise it: with 800 shown, a window rate of 300 is
    // published and one of 800 is not.
    if (bps >= entry.view.bps) return look;
    entry.view.bps = bps;
    // Counts as a publication for report too: bytes that move 50 ms later are added without being
    // published at once.
    entry.last_published = now;
    look.publish = entry.view;
    return look;
  });
}

void TransferBook::forget_finished(const TransferKey& key) {
  rows_.with([&](TransferTable& table) {
    auto it = table.find(key);
    // A row that went back below done meanwhile (a re-sent offer) stays.
    if (it == table.end() || !is_finished(it->second.view.state)) return;
    // Kept before the erase destroys the view, and under the same lock, so transfer_status finds
    // either the row or its outcome with no gap between them.
    if (key.sender.empty()) sent_outcomes_.keep(std::move(it->second.view), now_());
    table.erase(it);
  });
}

std::vector<TransferKey> TransferBook::cancel_chosen(
    FunctionRef<std::vector<TransferKey>(const TransferTable&)> choose) {
  // The choice runs with the rows' lock held, so it must work on the table it is given and not
  // call a method that takes that lock.
  return rows_.with([&](TransferTable& table) {
    std::vector<TransferKey> interrupted;
    for (const TransferKey& key : choose(table)) {
      // Throws for a key that is not listed; the choosers here take their keys from this same
      // table under the same lock.
      TransferEntry& entry = table.at(key);
      entry.cancel_token.cancel();
      if (entry.view.dir == Direction::In && entry.view.state == TransferState::Interrupted) {
        interrupted.push_back(key);
      }
    }
    return interrupted;
  });
}

std::vector<TransferKey> TransferBook::cancel(const std::string& tid) {
  return cancel_chosen([&](const TransferTable& table) {
    std::vector<TransferKey> keys;
    if (std::optional<TransferKey> key = row_to_cancel(table, tid)) keys.push_back(std::move(*key));
    return keys;
  });
}

std::vector<TransferKey> TransferBook::cancel_rows_of(const std::string& peer_id) {
  return cancel_chosen([&](const TransferTable& table) {
    std::vector<TransferKey> keys;
    for (const auto& [key, entry] : table) {
      // Compares the view's device rather than the key's sender, so outgoing rows to the device
      // are found as well as incoming ones.
      if (entry.view.peer_id == peer_id) keys.push_back(key);
    }
    return keys;
  });
}

std::optional<TransferSnapshot> TransferBook::mark_discarded(const TransferKey& key) {
  return rows_.with([&](TransferTable& table) -> std::optional<TransferSnapshot> {
    auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    // Neither the present state nor the attempt is checked, so the caller must pass the key of a
    // row it has discarded.
    it->second.view.state = TransferState::Canceled;
    it->second.view.bps = 0;
    it->second.last_published = now_();
    return it->second.view;
  });
}

void TransferBook::stop_deliveries() {
  rows_.with([](TransferTable& table) {
    for (auto& [key, entry] : table) {
      if (entry.task_handle) entry.task_handle->abort();
      // The rows stay listed; with the handle gone, a second call has nothing left to abort.
      entry.task_handle.reset();
    }
  });
}

std::optional<TransferEntry> TransferBook::row(const TransferKey& key) const {
  return rows_.with([&](const TransferTable& table) -> std::optional<TransferEntry> {
    auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    return it->second;
  });
}

std::vector<TransferSnapshot> TransferBook::views() const {
  return rows_.with([](const TransferTable& table) {
    std::vector<TransferSnapshot> views;
    views.reserve(table.size());
    for (const auto& [key, entry] : table) views.push_back(entry.view);
    return views;
  });
}

std::optional<TransferSnapshot> TransferBook::transfer_status(const std::string& tid,
                                                              Direction dir) const {
  return rows_.with([&](const TransferTable& table) -> std::optional<TransferSnapshot> {
    if (dir == Direction::In) {
      std::optional<TransferKey> key = latest_incoming(table, tid);
      if (!key) return std::nullopt;
      return table.at(*key).view;
    }
    auto it = table.find(TransferKey::outgoing(tid));
    if (it != table.end()) return it->second.view;
    // The same id from another device does not matter here, since incoming rows are not looked at
    // for this direction.
    return sent_outcomes_.find(tid, now_());
  });
}

std::set<std::string> TransferBook::peers_with_rows() const {
  return rows_.with([](const TransferTable& table) {
    std::set<std::string> ids;
    for (const auto& [key, entry] : table) ids.insert(entry.view.peer_id);
    return ids;
  });
}

bool TransferBook::sends_to(const std::string& peer_id) const {
  return rows_.with([&](const TransferTable& table) {
    // Outgoing rows have no sender: they come first.
    for (auto it = table.begin(); it != table.end() && it->first.sender.empty(); ++it) {
      if (it->second.view.peer_id == peer_id) return true;
    }
    return false;
  });
}

void TransferBook::set_last_published(const TransferKey& key, Clock::time_point at) {
  rows_.with([&](TransferTable& table) {
    auto it = table.find(key);
    if (it != table.end()) it->second.last_published = at;
  });
}

void TransferBook::set_clock(std::function<Clock::time_point()> now) {
  rows_.with([&](TransferTable&) { now_ = std::move(now); });
}

bool TransferBook::add_pending(const TransferKey& key, PendingEntry entry) {
  return pending_.with([&](PendingOffers& table) {
    for (const auto& [other, waiting] : table) {
      // The check and the insert share one locked section, so two devices offering the same id at
      // once cannot both be listed.
      if (other.tid == key.tid && other.sender != key.sender) return false;
    }
    table.insert_or_assign(key, std::move(entry));
    return true;
  });
}

bool TransferBook::end_pending(const TransferKey& key, std::uint64_t serial) {
  return pending_.with([&](PendingOffers& table) {
    auto it = table.find(key);
    if (it == table.end()) return true;  // answered
    // If serial 7 was replaced by serial 9, the wait of 7 gets false here and the entry of 9
    // stays.
    if (it->second.serial != serial) return false;
    table.erase(it);
    return true;
  });
}

bool TransferBook::remove_pending(const TransferKey& key, std::uint64_t serial) {
  return pending_.with([&](PendingOffers& table) {
    auto it = table.find(key);
    // Unlike in end_pending, an entry that is already gone gives false, so true means that this
    // very call removed it.
    if (it == table.end() || it->second.serial != serial) return false;
    table.erase(it);
    return true;
  });
}

std::optional<PendingEntry> TransferBook::take_pending(const std::string& tid) {
  return pending_.with([&](PendingOffers& table) -> std::optional<PendingEntry> {
    for (auto it = table.begin(); it != table.end(); ++it) {
      // The first match is enough, as add_pending refuses an id that waits under another sender.
      if (it->first.tid != tid) continue;
      PendingEntry taken = std::move(it->second);
      table.erase(it);
      return taken;
    }
    return std::nullopt;
  });
}

std::vector<PendingEntry> TransferBook::take_pending_of(const std::string& peer_id) {
  return pending_.with([&](PendingOffers& table) {
    std::vector<PendingEntry> taken;
    for (auto it = table.begin(); it != table.end();) {
      if (it->first.sender != peer_id) {
        ++it;
        continue;
      }
      taken.push_back(std::move(it->second));
      // Erasing invalidates the iterator, so the loop goes on from the one returned and steps
      // forward itself just for entries it keeps.
      it = table.erase(it);
    }
    return taken;
  });
}

std::vector<PendingOffer> TransferBook::pending() const {
  return pending_.with([](const PendingOffers& table) {
    std::vector<PendingOffer> offers;
    for (const auto& [key, entry] : table) offers.push_back(entry.offer);
    return offers;
  });
}

}  // namespace wf
