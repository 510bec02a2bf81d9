// Cancelling the node's transfers: the cancel_transfer request, and every
// transfer of a device that is forgotten. A running transfer ends on its
// own once its token fires; an interrupted incoming one also loses its
// resume folder at once and becomes canceled.
#pragma once

#include <optional>
#include <string>

#include "node/node.h"
#include "node/transfer_table.h"

namespace wf {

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
