// Progress of the node's transfers: the callable that applies each
// TransferProgress report of a running transfer to its row of the transfer
// book (node/transfer_book.h, which holds the rules) and publishes the row,
// the final or interrupted state set by the code that owns the transfer's
// outcome, and the removal of a finished row 60 s later.
//
// While an active transfer moves no bytes (a peer that stopped reading, a
// link that went down), a task lets its rate fall over the 3 s window to 0
// and publishes each lower figure, instead of the last figure standing as
// if bytes still moved. Each operation publishes after the book has
// released its lock. None of them fails; a report for a transfer that is no
// longer listed is dropped, and so is one that names an `attempt` other
// than the one that owns the row.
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

// The progress callable of one transfer: each call runs
// update_transfer_entry. It keeps the node alive while a transfer holds it.
ProgressFn progress_context(std::shared_ptr<Node> node, TransferKey key, std::uint64_t attempt = 0);

// Applies one report to the transfer's row (TransferBook::report) and
// publishes the row when the book says so. The first bytes moved start the
// task that lets the rate fall while no bytes move; it ends when the
// transfer is no longer active.
void update_transfer_entry(Node& node, const TransferKey& key, TransferProgress report,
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
