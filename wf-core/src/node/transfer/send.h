// The sending side of one file transfer over one transfer connection: the
// offer, the answer, every file the receiver does not already hold (each as
// "begin", raw file data in segments of at most 65,518 bytes and "done"
// with its SHA-256), the receiver's "ok" for each, and "complete".
//
// Reading, hashing and sending overlap: while one chunk of a file is
// encrypted and written to the connection, it is hashed on the blocking
// pool and the next one read there, so one transfer is not bounded by the
// sum of the three on one core.
//
// A resumed file's "begin" goes out once the file is open, before the part
// the receiver holds is read back into the digest, so that the receiver
// reads back its own copy at the same time. After each chunk of that part
// (kSendChunk) an empty message of file data tells the receiver that the
// sender is at work: the receiver takes the time until the file's data as
// the sender's work, within what the part is worth (receive_data.h), and
// any receiver takes such a message as data of no bytes. The receiver
// takes nothing more until its own reading back is done, which on a slow
// device (a small board computer, a USB disk) takes far longer than the
// sender's: from "begin" every wait on the receiver, the writer's for room
// and this side's for each "ok", is counted from the time the receiver
// would need to read the part back at kSlowestReadBack, so a receiver that
// truly stopped is let go that much later than the limit alone would. That
// allowance stands only until the receiver is seen to read on: once it has
// taken more since "begin" than can lie unread in the connection
// (unread_bound), each wait counts its limit alone, in this file and every
// later one. A resumed file is begun only once every file before it is
// confirmed, so that its receiver meets the "begin" at once, and each
// resumed file has its own part's allowance.
//
// Failures are fixed lower-case texts; `fatal` marks those a new attempt
// would meet again. A write that times out on the writer's limit (a
// receiver that stopped reading) fails as "the other side stopped
// responding", not fatal. A file that can no longer be read as it was
// scanned ("cannot read {}: {}", "file changed while sending: {}") ends
// the transfer for good, and the receiver is told so with "cancel" and
// that text, so that it does not keep what it received for a resume.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/cancellation_token.h"
#include "async/runtime.h"
#include "secure/channel.h"
#include "transfer/outgoing_job.h"
#include "transfer/progress.h"

namespace wf {

// The longest waits for the receiver: its answer to the offer, and each
// "ok" while files are unconfirmed (tests shorten the latter).
inline constexpr std::chrono::seconds kAnswerTimeout{90};
inline constexpr std::chrono::seconds kConfirmTimeout{60};
// One read of a file being sent.
inline constexpr std::size_t kSendChunk = 1024 * 1024;
// The slowest pace, in bytes a second, at which a receiver is taken to
// read back the part of a resumed file it holds: a small board computer
// hashing from a USB stick reads back at some 8 MB/s, a slow USB disk at
// 20 MB/s.
inline constexpr std::uint64_t kSlowestReadBack = 4 * 1024 * 1024;

// How long a receiver may take to read back a part of `part` bytes at
// kSlowestReadBack: a second for each kSlowestReadBack or less of it.
std::chrono::seconds read_back_allowance(std::uint64_t part);

// Offers `job` and sends it. The reader half goes to a task of its own
// that queues the receiver's frames; the writer is lent for the call.
// `progress` reports waiting after the offer, resumed and active after
// "accept", the current file, the bytes sent and each confirmed file.
// Cancelling `token` sends "cancel" ("canceled by sender") and ends with
// canceled "canceled", also while a file is opened or read: a read that
// never returns (a file on a mount that hangs) is left behind on the
// blocking pool. Each "ok" is waited for `confirm_timeout` at most.
asio::awaitable<SendOutcome> send_transfer(RuntimeHandle runtime, SecureReader reader,
                                           SecureWriter& writer, const OutgoingJob& job,
                                           CancellationToken token, ProgressFn progress,
                                           Clock::duration confirm_timeout = kConfirmTimeout);

// The three views of an "accept" for a job of `file_count` files. Indices
// at or beyond the file count are dropped from both sets: they are never
// looked up, and keeping them would let a receiver make the sender hold
// whatever an accept frame can name.
std::set<std::uint32_t> skip_set(const frame::Accept& accept, std::size_t file_count);
std::map<std::uint32_t, std::uint64_t> resume_map(const frame::Accept& accept,
                                                  std::size_t file_count);
std::uint64_t bytes_already_done(const std::vector<ScannedFile>& files,
                                 const std::set<std::uint32_t>& skip,
                                 const std::map<std::uint32_t, std::uint64_t>& resume);

// How the receiver's "error" ends the transfer: not fatal when it could not
// store what it was sent (kStorageErrorCode: a later attempt may find
// room), fatal otherwise; the message as the outcome's text. Like every
// text of the receiver that the transfer's row keeps, the message is cut
// by bound_announced, and so are the reasons below.
SendOutcome receiver_error(const frame::Error& error);

// "declined" when the receiver gave no reason.
std::string reject_reason(const std::optional<std::string>& reason);
// "canceled by receiver" when the receiver gave no reason.
std::string receiver_cancel_reason(const std::optional<std::string>& reason);

// Sends "cancel" with `reason` and shuts the writer's sending direction;
// both failures are ignored.
asio::awaitable<void> send_cancel_and_close(SecureWriter& writer, std::string tid,
                                            std::string reason);

}  // namespace wf
