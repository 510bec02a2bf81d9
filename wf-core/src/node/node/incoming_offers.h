// Incoming offers: the part of an accepted connection of kind transfer
// that follows the greeting. It reads the one offer the connection
// carries, refuses bad offers and offers from blocked devices before
// anything is listed or created for them, lists the transfer, asks the
// user when the device's file policy and the settings say so, runs the
// receiving side and records how it ended. Also the table of offers that
// wait for the user and the answer that reaches them.
//
// An offer of a transfer that was received whole before (its sender did not
// learn so) is answered with every file skipped, and nothing is listed.
//
// One attempt of a transfer runs at a time (node/incoming_attempts.h): an
// offer of a transfer whose earlier attempt is still at work ends that
// attempt (not for good: its resume folder stays, and its sender, gone to
// the new connection, is told nothing) and is taken up once it has ended,
// for the stall limit at most (and well within the time its sender waits
// for an answer); beyond that it is told to come again later, as a failure
// of this device's storage, and nothing is kept for it.
//
// What the open transfers of one device, and of all devices, may hold of
// their offers in memory is bounded (transfer/held_offers.h): an offer
// beyond the bound is told to come again later, as a failure of this
// device's storage, which its sender takes as one to try again after its
// usual pause. A device's offer whose frame came in pieces is weighed
// before it is decoded, so that a device does not have many large offers
// decoded at once.
//
// An offer's transfer id is the sender's choice; an offer whose id another
// device's offer is already waiting with is declined at once, so that one
// answer of the user never reaches two devices' offers.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "node/node.h"
#include "secure/channel.h"

namespace wf {

// Runs one transfer connection to its end, after "welcome" went out.
asio::awaitable<void> handle_incoming_transfer(std::shared_ptr<Node> node, SecureChannel channel,
                                               Hello hello);

// Hands the user's answer to the waiting offer of `tid`; an offer no
// longer waiting (answered, timed out, unknown) changes nothing.
void respond_offer(Node& node, const std::string& tid, bool accept);

// Declines every offer of `peer_id` that waits for the user.
void decline_offers_of(Node& node, const std::string& peer_id);

// Copies of the waiting offers, for the snapshot.
std::vector<PendingOffer> pending_offer_list(Node& node);

}  // namespace wf
