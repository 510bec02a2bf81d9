// The addresses the user typed into the settings ("host" or "host:port"):
// the node keeps a chat session with each of them, dialling every address
// without one at start, whenever the list changes, and every 120 s while
// some address stays unreachable.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "node/node.h"

namespace wf {

// The pause after a pass in which an address could not be reached.
inline constexpr std::chrono::seconds kManualRetryPeriod{120};

// One pass over the current list, one address after the other: an entry
// that does not read as an address is skipped for good, one that has a
// session is left alone, every other one is resolved (a host name on the
// blocking pool; only its first address is used) and dialled. Returns
// whether an address did not resolve or its dial failed.
asio::awaitable<bool> dial_manual_addresses(std::shared_ptr<Node> node);

// Runs passes until the node stops: the next one when `manual_wake` fires,
// or after 120 s when the last pass left an address unreached.
asio::awaitable<void> dial_saved_addresses(std::shared_ptr<Node> node);

}  // namespace wf
