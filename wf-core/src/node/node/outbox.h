// Outgoing transfers: each saved job gets a row in the transfer table and
// one delivery task, which waits for one of the node's three sending slots,
// dials the device with a connection of kind transfer and sends the job.
// A failure that a later attempt may cure leaves the transfer interrupted
// and tries again after 20, 40, 80, 160, then every 300 s (each with a
// random part on top, so that jobs that failed together do not try again
// together), or sooner when the device is back: online with a chat
// session newer than the one the failed attempt met, however early in the
// pause, or before it, that session came. Then the next attempt starts at
// once, but never sooner than kMinAttemptGap after the failed one began.
// 24 hours after the job was made it gives up.
// The job file stays in the outbox until the transfer has ended for good,
// so a node that stops resumes its unsent transfers when it starts again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "node/node.h"
#include "transfer/outgoing_job.h"

namespace wf {

// The least time from the start of one attempt of a job to the start of
// the next. The device's return ends the pause before the next attempt
// early, however soon it comes; without a floor, a device whose chat
// sessions come and go every moment while each transfer to it fails would
// get an attempt per session. 5 s keeps such a device to 12 attempts a
// minute at most, and is short beside the first pause (20 s) and beside
// the time a device takes to come back after a restart: a receiver back
// after a transfer that ran for longer is met at once, and one back from a
// restart right after the attempt began waits out the rest of the 5 s.
inline constexpr std::chrono::seconds kMinAttemptGap{5};

// The pause after the n-th failed attempt (n from 1): 10 * 2^min(n, 5)
// seconds, at most 300.
std::chrono::seconds retry_delay(std::uint32_t attempts);
// The pause actually waited: retry_delay() and a random part of up to half
// of it, drawn anew each time.
std::chrono::milliseconds spread_retry_delay(std::uint32_t attempts);

// Lists the job (initial state queued for a new job, interrupted for one
// loaded at start) and starts its delivery.
void spawn_outgoing_job(const std::shared_ptr<Node>& node, OutgoingJob job, TransferState initial);

// Deletes the job file and records the final state.
void finish_job(const std::shared_ptr<Node>& node, const std::string& tid, TransferState state,
                std::optional<std::string> error);

// Start-up: spawns every job of the outbox that is still wanted (the files
// of jobs too old are deleted), as interrupted; a job file that does not
// read is kept aside and becomes a data folder notice of the node.
void resume_outbox(const std::shared_ptr<Node>& node);

}  // namespace wf
