// How the transfers this device sent ended, kept for a while after their
// rows are gone. A finished row is listed for a minute only
// (kFinishedTransferLinger, node/transfers.h); a front end held up for
// longer (a `wf send` stopped from the shell, a machine that slept) misses
// the row's last events, finds no row, and would otherwise not know
// whether its files arrived, and a script would send them again. The
// transfer book keeps the outcome of each outgoing row as it removes it,
// and answers for the transfer by its id from the row or from here.
//
// In memory only: a node knows the outcomes of the transfers of its own
// run. Bounded: an outcome goes kSentOutcomeKept after it was kept, and
// beyond kMaxSentOutcomes the oldest goes first. An outcome holds the row's
// texts and figures without its paths (as many as the user chose), its
// error text cut like a text another device announced (bound_announced);
// the other texts are this node's own: its transfer id, the device's id,
// the device's name as shown (a bounded name), and the label made from the
// chosen items' names.
//
// Plain value, not safe for concurrent use: the transfer book keeps it
// under the lock of its rows, so that a transfer is always either listed
// or kept while it is asked for.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>

#include "async/race.h"
#include "ipc/transfer_snapshot.h"

namespace wf {

// Longer than a front end plausibly waits held up, and as long as a job
// of the outbox is tried.
inline constexpr std::chrono::hours kSentOutcomeKept{24};
inline constexpr std::size_t kMaxSentOutcomes = 1000;

class SentOutcomes {
 public:
  // Keeps how the outgoing transfer of `row` ended, at `now`: its state,
  // error text (cut) and figures, with no paths, no current file and no
  // rate. An outcome kept before under the same id is replaced. Then the
  // outcomes kept longer than kSentOutcomeKept go, and the oldest while
  // more than kMaxSentOutcomes are kept.
  void keep(TransferSnapshot row, Clock::time_point now);

  // The outcome kept for `tid`, while it is not older than kSentOutcomeKept
  // at `now` (a `now` before its keeping counts as young).
  std::optional<TransferSnapshot> find(std::string_view tid, Clock::time_point now) const;

  std::size_t size() const { return kept_.size(); }

 private:
  struct Kept {
    Clock::time_point at;
    TransferSnapshot outcome;
  };
  std::deque<Kept> kept_;  // in the order kept, oldest first
};

}  // namespace wf
