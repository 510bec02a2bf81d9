// Cancelling the node's transfers: the cancel_transfer request, and every
// transfer of a device that is forgotten. A running transfer ends on its
// own once its token fires; an interrupted incoming one also loses its
// resume folder at once and becomes canceled.
#pragma once

#include <string>

#include "node/node.h"

namespace wf {

// The cancel_transfer request: fires the token of the row it means
// (TransferBook::cancel: the request names only the transfer id, which a
// sending device chooses, so several rows may share one), whatever its
// direction and state, so that a running transfer ends on its own; an
// interrupted incoming one also loses its resume folder and becomes
// canceled. Other rows of the same id are left alone.
void discard_partial_transfer(Node& node, const std::string& tid);

// The same for every transfer of one device (forgetting it).
void discard_transfers_of(Node& node, const std::string& peer_id);

}  // namespace wf
