// Progress of the node's transfers: the callable that applies each
// TransferProgress report of a running transfer to its row of the transfer
// table and publishes the row, the final or interrupted state set by the
// code that owns the transfer's outcome, and the removal of a finished row
// 60 s later.
//
// Fast-changing figures (bytes moved, the current file) are published at
// most once per 100 ms per transfer; every other change at once. While an
// active transfer moves no bytes (a peer that stopped reading, a link that
// went down), its rate falls over the 3 s window to 0 and each lower figure
// is published, instead of the last figure standing as if bytes still
// moved. Each
// operation holds only the transfer table's lock and publishes after
// releasing it. None of them fails; a report for a transfer that is no
// longer listed is dropped, and so is one that names an `attempt` other
// than the one that owns the row (the connection of an incoming offer that
// a repeated offer of the same transfer has replaced). An attempt of 0
// changes the row whoever owns it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/node.h"
#include "node/transfer_table.h"
#include "transfer/progress.h"

namespace wf {

// How long a finished transfer stays listed.
inline constexpr std::chrono::seconds kFinishedTransferLinger{60};
// The shortest time between two publications of fast-changing figures.
inline constexpr std::chrono::milliseconds kProgressPublishInterval{100};
// How often the rate of an active transfer is looked at while no bytes
// move, and how long no bytes must have moved before it falls.
inline constexpr std::chrono::milliseconds kRateFallTick{500};

// The progress callable of one transfer: each call runs
// update_transfer_entry. It keeps the node alive while a transfer holds it.
ProgressFn progress_context(std::shared_ptr<Node> node, TransferKey key, std::uint64_t attempt = 0);

// Applies one report to the transfer's row and publishes it as said above
// (bytes moved go to update_transfer_rate).
void update_transfer_entry(Node& node, const TransferKey& key, TransferProgress report,
                           std::uint64_t attempt = 0);

// Adds `count` to the bytes done and recomputes the rate from the last 3 s.
// The first report of a transfer starts the task that lets the rate fall
// while no bytes move; it ends when the transfer is no longer active.
void update_transfer_rate(Node& node, const TransferKey& key, std::uint64_t count,
                          std::uint64_t attempt = 0);

// Records where a transfer stopped: the state and error text, no current
// file, rate 0, no retry time; publishes the row. A finished state (done
// and later) also schedules the removal of the row 60 s later, when it is
// still finished.
void set_transfer_state(const std::shared_ptr<Node>& node, const TransferKey& key,
                        TransferState state, std::optional<std::string> error,
                        std::uint64_t attempt = 0);

// Records an outgoing transfer as interrupted by `error`, as
// set_transfer_state does, with the time of its next attempt (`retry_at`,
// milliseconds since the Unix epoch), which the row carries until its state
// changes again.
void set_transfer_interrupted(const std::shared_ptr<Node>& node, const TransferKey& key,
                              std::string error, std::int64_t retry_at);

// Copies of every row, for the snapshot.
std::vector<TransferSnapshot> transfer_views(Node& node);

}  // namespace wf
