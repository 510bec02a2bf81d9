// Resume folders that are no longer wanted: those left stale at start
// (older than one day, or without a readable record), and the one of an
// interrupted incoming transfer that the user cancels or whose device is
// forgotten.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "node/node.h"
#include "node/transfer_table.h"

namespace wf {

// A resume folder is stale once its record is older than this.
inline constexpr std::int64_t kPartialMaxAgeMs = 86'400'000;

// Deletes every entry of the download folder's partial folder whose record
// is missing, unreadable or more than a day old at `now_ms` (a folder with
// all it holds; a link itself, never what it points to; a plain file
// stays), then the partial folder when that left it empty. Blocking; run
// on the blocking pool.
void clean_stale_partials(const std::string& download_dir, std::int64_t now_ms);

// The row a cancel_transfer request for `tid` means, when any. The request
// names only the transfer id, and a sending device chooses the id of its
// transfers, so several rows may share one: this device's outgoing row
// comes first (its id was made here from random bytes, and no device can
// keep the user from cancelling it by reusing the id); otherwise the
// incoming row published last, which is the one a front end that follows
// rows by their id shows.
std::optional<TransferKey> row_to_cancel(const TransferTable& table, const std::string& tid);

// The cancel_transfer request: fires the token of row_to_cancel(), whatever
// its direction and state, so that a running transfer ends on its own; an
// interrupted incoming one also loses its resume folder and becomes
// canceled. Other rows of the same id are left alone.
void discard_partial_transfer(Node& node, const std::string& tid);

// The same for every transfer of one device (forgetting it).
void discard_transfers_of(Node& node, const std::string& peer_id);

}  // namespace wf
