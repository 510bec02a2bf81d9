// Resume folders that are no longer wanted: those left stale at start
// (older than one day, or without a readable record), and the one of an
// interrupted incoming transfer that the user cancels or whose device is
// forgotten.
#pragma once

#include <functional>
#include <memory>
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

// The cancel_transfer request: fires the token of every transfer listed
// under `tid`, whatever its direction and state, so that a running one
// ends on its own; an interrupted incoming one also loses its resume folder
// and becomes canceled.
void discard_partial_transfer(Node& node, const std::string& tid);

// The same for every transfer of one device (forgetting it).
void discard_transfers_of(Node& node, const std::string& peer_id);

}  // namespace wf
