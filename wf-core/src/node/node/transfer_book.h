// The node's book of file transfers: one row per incoming or outgoing
// transfer with the rules that change it (progress reports, the end of an
// attempt, the falling rate of a transfer that stopped moving, cancelling),
// the incoming offers that wait for the user's answer, how the transfers
// this device sent ended once their rows are gone (node/sent_outcomes.h),
// and what the transfers share: the sending slots, the receive lanes, the
// claimed download names, the space claims, the memory the incoming offers
// hold, the attempts of each incoming transfer at work
// (node/incoming_attempts.h) and the record of transfers received whole.
//
// The book publishes nothing and starts no task: each change gives back
// the row to publish (or whether a task is due), and the caller publishes
// it after the call (node/transfers.h).
//
// Locks: the rows and the pending offers each have a lock of their own,
// held only for a short section that never waits, calls out or takes
// another lock; no method holds both. The shared parts below keep their own
// locks (see their headers). A caller may hold the node's state lock while
// it calls a method here (the state lock first), never the reverse.
//
// Safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/guarded.h"
#include "async/semaphore.h"
#include "filenames/reserved_names.h"
#include "node/incoming_attempts.h"
#include "node/sent_outcomes.h"
#include "node/transfer_table.h"
#include "transfer/finished_transfers.h"
#include "transfer/held_offers.h"
#include "transfer/progress.h"
#include "transfer/receive_lanes.h"
#include "transfer/space_claims.h"
#include "util/function_ref.h"

namespace wf {

// Outgoing transfers that use the network at once.
inline constexpr std::size_t kSendSlots = 3;
// The shortest time between two publications of fast-changing figures
// (bytes moved, the current file).
inline constexpr std::chrono::milliseconds kProgressPublishInterval{100};
// How often the rate of an active transfer is looked at while no bytes
// move, and how long no bytes must have moved before it falls.
inline constexpr std::chrono::milliseconds kRateFallTick{500};

// What a change of a row gave.
struct RowUpdate {
  bool found = false;                       // the row is listed and the attempt's own
  std::optional<TransferSnapshot> publish;  // the row as changed, to publish
  bool watch_rate = false;                  // bytes moved for the first time
};

// What one look at a row's rate gave.
struct RateLook {
  bool watching = false;                    // the row is still active
  std::optional<TransferSnapshot> publish;  // a lower rate, to publish
};

class TransferBook {
 public:
  // `held_offers`: the bounds of what incoming offers hold.
  explicit TransferBook(HeldOfferLimits held_offers = {}) : held_offers_(held_offers) {}
  TransferBook(const TransferBook&) = delete;
  TransferBook& operator=(const TransferBook&) = delete;

  // Rows. A change names the `attempt` it comes from: a row that another
  // attempt owns (an incoming offer that a repeated offer of the same
  // transfer replaced) is not changed. An attempt of 0 changes the row
  // whoever owns it.

  // Lists `entry` under `key`, replacing a row of the same key.
  void put_row(const TransferKey& key, TransferEntry entry);
  // The delivery task of an outgoing row.
  void attach_delivery(const TransferKey& key, AbortHandle task);
  // Lists an incoming offer as waiting: a new row made from `fresh`, or the
  // row already listed under `key` (an interrupted one being resumed, or
  // one whose earlier attempt has just ended), kept with its figures.
  // Either way the row takes `token`, belongs to `attempt` from now on and
  // shows no error. Gives the row to publish.
  TransferSnapshot list_incoming(const TransferKey& key, std::uint64_t attempt,
                                 TransferSnapshot fresh, const CancellationToken& token);
  // Applies one progress report. Bytes moved add to the bytes done and the
  // rate; bytes moved and a new current file are published only once the
  // last publication is 100 ms old (a clock reading before it is too
  // early), every other report at once. A row that is not moving shows no
  // rate.
  RowUpdate report(const TransferKey& key, std::uint64_t attempt, TransferProgress report);
  // Records where an attempt stopped: the state and error text, no current
  // file, no rate (its samples go too) and `retry_at`. Always published.
  RowUpdate stop(const TransferKey& key, std::uint64_t attempt, TransferState state,
                 std::optional<std::string> error, std::optional<std::int64_t> retry_at);
  // Lets the rate of an active row fall while no bytes move: when none
  // moved for kRateFallTick, the rate of the window now, if lower.
  RateLook look_at_rate(const TransferKey& key);
  // Removes the row when it is finished (a row that went back below done
  // stays). How an outgoing row ended is kept (node/sent_outcomes.h).
  void forget_finished(const TransferKey& key);

  // Fires the token of the row a cancel request for `tid` means: this
  // device's outgoing row first (its id was made here from random bytes,
  // and no device can keep the user from cancelling it by reusing the id),
  // else the incoming row published last. Gives its key when it is an
  // interrupted incoming row, which the caller discards.
  std::vector<TransferKey> cancel(const std::string& tid);
  // The same for every row of the device.
  std::vector<TransferKey> cancel_rows_of(const std::string& peer_id);
  // An interrupted incoming row whose partial files are gone: canceled,
  // no rate. Gives the row to publish.
  std::optional<TransferSnapshot> mark_discarded(const TransferKey& key);
  // Aborts every delivery task and lets go of their handles.
  void stop_deliveries();

  // A copy of a row.
  std::optional<TransferEntry> row(const TransferKey& key) const;
  // Copies of every row's view.
  std::vector<TransferSnapshot> views() const;
  // The transfer `tid` as it stands: for Direction::Out this device's
  // outgoing row, or, once the row is gone, how it ended while that is
  // kept; for Direction::In the incoming row of that id published last
  // (another device may use the same id). Nothing when the book knows no
  // such transfer.
  std::optional<TransferSnapshot> transfer_status(const std::string& tid, Direction dir) const;
  // The devices with a listed row.
  std::set<std::string> peers_with_rows() const;
  // Whether an outgoing row (a job of the outbox, or one that ended less
  // than a minute ago) goes to the device. Looks at the outgoing rows only.
  bool sends_to(const std::string& peer_id) const;
  // Moves a row's last publication, so that a test can make a publication
  // due or not.
  void set_last_published(const TransferKey& key, Clock::time_point at);
  // Where the rows' times (publications, rate samples) come from: the
  // steady clock unless a test sets a clock of its own.
  void set_clock(std::function<Clock::time_point()> now);

  // Incoming offers that wait for the user, keyed like incoming rows.

  // A number above 0, new for each incoming offer: its attempt and the
  // serial of its pending entry.
  std::uint64_t new_attempt() { return attempts_.fetch_add(1); }
  // Lists an offer as waiting for the user. A repeated offer from the same
  // device replaces the waiting one, whose wait then ends as declined (an
  // incoming offer is asked about only once the earlier attempts of its
  // transfer have ended, node/incoming_attempts.h, so this is a safeguard).
  // False, with nothing listed, while another device's offer with the same
  // transfer id waits: one answer of the user never reaches two devices.
  bool add_pending(const TransferKey& key, PendingEntry entry);
  // The wait of the offer of `serial` has ended: removes its entry when it
  // is still there. False only when a later offer's entry replaced it.
  bool end_pending(const TransferKey& key, std::uint64_t serial);
  // Removes the entry when it is still the one of `serial`; true when it
  // was removed.
  bool remove_pending(const TransferKey& key, std::uint64_t serial);
  // Takes the first waiting offer of `tid` out, for its answer.
  std::optional<PendingEntry> take_pending(const std::string& tid);
  // Takes every waiting offer of the device out.
  std::vector<PendingEntry> take_pending_of(const std::string& peer_id);
  // Copies of the waiting offers.
  std::vector<PendingOffer> pending() const;

  // Shared with the transfers and the upload server.
  Semaphore& send_slots() { return send_slots_; }
  ReceiveLanes& receive_lanes() { return receive_lanes_; }
  ReservedNames& reserved_names() { return reserved_names_; }
  SpaceClaims& space_claims() { return space_claims_; }
  HeldOffers& held_offers() { return held_offers_; }
  FinishedTransfers& finished() { return finished_; }
  IncomingAttempts& incoming_attempts() { return incoming_attempts_; }

 private:
  std::vector<TransferKey> cancel_chosen(
      FunctionRef<std::vector<TransferKey>(const TransferTable&)> choose);

  Guarded<TransferTable> rows_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };  // read under rows_
  SentOutcomes sent_outcomes_;                                            // under rows_
  Guarded<PendingOffers> pending_;
  std::atomic<std::uint64_t> attempts_{1};
  Semaphore send_slots_{kSendSlots};
  ReceiveLanes receive_lanes_{kReceiveLanes};
  ReservedNames reserved_names_;
  SpaceClaims space_claims_;
  HeldOffers held_offers_;
  FinishedTransfers finished_;
  IncomingAttempts incoming_attempts_;
};

}  // namespace wf
