// The whole state of a running node as a front end sees it when it
// attaches; events bring it up to date afterwards.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "ipc/snapshot.h"
#include "node/node.h"

namespace wf {

// Copies the node's tables one lock at a time (never two at once, none
// across a wait) and counts the unread messages on the blocking pool; a
// failed count gives an empty unread map. Changes nothing, publishes
// nothing, never fails. The parts are not one atomic picture: a change made
// while the snapshot is taken may show in one part and not another.
asio::awaitable<Snapshot> snapshot(std::shared_ptr<Node> node);

}  // namespace wf
