// The rows of the node's transfers: one entry per incoming or outgoing
// transfer, with the row front ends see, the samples behind its rate, the
// time of its last publication, its cancellation token and, for an outgoing
// transfer, the task that delivers it. Beside them, the incoming offers
// that wait for the user's answer.
//
// A transfer id is chosen by the sending device, so an incoming transfer is
// keyed by its sender together with its id: another device reusing the id
// gets an entry of its own and can neither replace nor cancel this one, nor
// an outgoing transfer of the same id.
//
// Plain values; the transfer book (node/transfer_book.h) keeps them, each
// table under its own lock, with the rules that change them.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "async/cancellation_token.h"
#include "async/oneshot.h"
#include "async/race.h"
#include "async/task.h"
#include "ipc/pending_offer.h"
#include "ipc/transfer_snapshot.h"

namespace wf {

struct TransferKey {
  std::string sender;  // the sending device of an incoming transfer; empty for an outgoing one
  std::string tid;

  static TransferKey outgoing(std::string tid) { return {std::string(), std::move(tid)}; }
  static TransferKey incoming(std::string sender, std::string tid) {
    return {std::move(sender), std::move(tid)};
  }
  friend auto operator<=>(const TransferKey&, const TransferKey&) = default;
};

// The rate of the last 3 s of reports. The byte count of the samples in the
// window is kept as a running sum, so a report costs the samples it drops,
// not a scan of all of them.
class RateWindow {
 public:
  static constexpr std::chrono::seconds kSpan{3};
  static constexpr std::chrono::milliseconds kShortest{200};

  // Adds `bytes` moved at `now` and gives the rate in bytes per second: the
  // bytes of the samples at most 3 s old divided by the time since the
  // oldest of them; 0 while that time is below 0.2 s.
  std::uint64_t add(Clock::time_point now, std::uint64_t bytes);

  // The rate at `now` without a new sample, by the same rule: while nothing
  // moves it falls, and it is 0 once every sample is over 3 s old (they are
  // dropped).
  std::uint64_t rate_at(Clock::time_point now);

  // When the last bytes moved; nothing before the first report.
  std::optional<Clock::time_point> newest() const;

  std::size_t samples() const { return samples_.size(); }

  // Forgets every sample, with the memory they took: a transfer that has
  // stopped moving has no rate.
  void clear();

 private:
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
  // Wide enough that no number of 64-bit samples overflows it.
  unsigned __int128 sum_ = 0;
};

struct TransferEntry {
  TransferSnapshot view;
  RateWindow rate;
  Clock::time_point last_published = Clock::now();
  CancellationToken cancel_token;
  std::optional<AbortHandle> task_handle;  // the delivery task of an outgoing transfer
  // A task lets the rate fall while no bytes move (see transfers.h).
  bool rate_watched = false;
  // The connection whose offer an incoming row shows (a number above 0
  // given to each incoming offer); 0 for an outgoing row. A repeated offer
  // of the same transfer takes the row over, and from then on only its own
  // reports change it.
  std::uint64_t attempt = 0;
};

using TransferTable = std::map<TransferKey, TransferEntry>;

// An incoming offer that waits for the user: what front ends show, and
// where the answer goes (true accepts; dropping the sender declines).
struct PendingEntry {
  PendingOffer offer;
  OneshotSender<bool> answer;
  // Tells an entry from a later one of the same key that replaced it.
  std::uint64_t serial = 0;
};

// Keyed like incoming transfers: by the sending device and the offer's id.
using PendingOffers = std::map<TransferKey, PendingEntry>;

// The state is interrupted or later: the transfer is not moving.
inline bool is_stopped(TransferState s) { return s >= TransferState::Interrupted; }
// The state is done or later: the transfer has ended for good.
inline bool is_finished(TransferState s) { return s >= TransferState::Done; }

}  // namespace wf
