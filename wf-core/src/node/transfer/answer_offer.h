// Answering an incoming offer, from the moment it passed validate_offer()
// to the end of the transfer: the resume check, the download folder and its
// free space, the user's consent (raced against the sender and the
// transfer's token), the local names, the resume folder, "accept" or
// "reject", the data phase, and what stays of the resume folder afterwards.
//
// Every failure is a failed outcome; `fatal` marks those a new offer of the
// same transfer would meet again. Runs in the connection's task; several
// run at the same time, each with its own resume folder.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "async/cancellation_token.h"
#include "async/runtime.h"
#include "secure/channel.h"
#include "transfer/progress.h"
#include "transfer/receive_context.h"

namespace wf {

// The user's answer: accept (nothing), or reject with a reason.
using ConsentAnswer = std::optional<std::string>;
// The consent step, started only for an offer that does not resume an
// interrupted transfer; it may wait.
using AskConsent = std::function<asio::awaitable<ConsentAnswer>()>;

struct IncomingTransfer {
  SecureReader& reader;
  SecureWriter& writer;
  const Offer& offer;  // validated: its total is the sum of its sizes
  const ReceiveContext& context;
  AskConsent ask;
  CancellationToken token;  // the transfer's own, cancelled to stop it
  ProgressFn progress;
  // Called once every file is in place, before the resume folder goes: the
  // transfer is then remembered as received (transfer/finished_transfers.h).
  std::function<void()> finished;
  // Fired before `token` when the transfer stops because its room went to
  // another transfer (transfer/held_offers.h): the data phase then ends as
  // a failure of this device's storage (kGaveWay), which the sender tries
  // again later, not as cancelled.
  CancellationToken room_taken;
  // Fired before `token` when a later attempt of the same transfer takes
  // over (kTakenOver): the transfer then ends as failed, not fatal, its
  // resume folder kept for the later attempt, and tells its sender nothing,
  // also while it waits for the user's consent; or as done when every file
  // is in place by then.
  CancellationToken taken_over;
};

asio::awaitable<ReceiveOutcome> receive_transfer(RuntimeHandle runtime, IncomingTransfer in);

}  // namespace wf
