// The transfers this device has received whole, remembered for as long as
// the sender's outbox may offer one of them again. A sender that stops (or
// loses the connection) after the receiver finished but before it read the
// last "ok" keeps its job and offers the same transfer again, up to 24 hours
// after the job was made and across restarts of either side; by then the
// receiver's resume folder is gone. Such an offer is answered with an
// "accept" that skips every file: the sender ends done, and nothing arrives
// twice. Any sender that speaks the protocol understands that answer.
//
// A transfer is known by its sender's device id, its transfer id and a
// digest of its files (paths and sizes), so a sender reusing an id for
// other files is not taken for a repeat. The record is kept in the data
// folder (kFinishedTransfersFile), replaced atomically on every change, and
// bounded: entries older than kFinishedKeptMs go, and beyond
// kMaxFinishedTransfers entries the oldest entry among the senders that
// hold the most goes, so one busy sender cannot push out the others'
// entries (and an entry just written is never the one to go while older
// ones are there).
//
// An entry that could not be saved (a full data folder) stays in memory and
// the record is written again with the next entry and when the node stops.
// A record that does not read at start is moved aside under a ".damaged"
// name (store/record_file.h) and the user is told, since the transfers it
// held would otherwise be received twice without a word.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "secure/channel.h"
#include "secure/frame.h"
#include "util/result.h"

namespace wf {

inline constexpr std::string_view kFinishedTransfersFile = "received.json";
// Twice the outbox's 24 hours: a job's attempt may start late (waiting for
// a sending slot) and each side measures with its own clock.
inline constexpr std::int64_t kFinishedKeptMs = 2 * 86'400'000;
inline constexpr std::size_t kMaxFinishedTransfers = 1000;
// The log line of a save that failed, before the error's text.
inline constexpr std::string_view kCouldNotSaveReceived = "Could not save the received transfers: ";
// What the notice of a record that does not read says follows from it.
inline constexpr std::string_view kDamagedFinishedConsequence =
    "the transfers received before are not remembered, so one offered again is received again";
// How long the answer to a repeated offer waits for the sender's
// "complete", which follows at once.
inline constexpr std::chrono::seconds kRepeatedOfferLinger{10};

struct FinishedTransfer {
  std::string sender_id;
  std::string tid;
  // SHA-256 of the offer's files, each path and size in offer order, as 64
  // lower-case hex digits.
  std::string files;
  std::int64_t finished = 0;  // Unix milliseconds
  friend bool operator==(const FinishedTransfer&, const FinishedTransfer&) = default;
};

// The record's text: a pretty JSON list of objects with the keys sender_id,
// tid, files, finished in this order.
std::string finished_transfers_json(const std::vector<FinishedTransfer>& entries);
Result<std::vector<FinishedTransfer>> parse_finished_transfers(std::string_view text);

// Safe for concurrent use.
class FinishedTransfers {
 public:
  // Remembers nothing and keeps its entries in memory only, until load().
  FinishedTransfers() = default;
  FinishedTransfers(const FinishedTransfers&) = delete;
  FinishedTransfers& operator=(const FinishedTransfers&) = delete;

  // Takes the entries of the file at `path` that are still wanted at
  // `now_ms`; later changes are saved there. A missing file gives none. A
  // file that does not read gives none too, is moved aside, and the result
  // is the notice for the user that names it and where it went.
  std::optional<std::string> load(std::string path, std::int64_t now_ms);

  // The sender has offered exactly this transfer before and received it
  // whole.
  bool contains(std::string_view sender_id, const Offer& offer) const;

  // Notes that the transfer of `offer` from `sender_id` arrived whole at
  // `now_ms`, and saves the record; the entry is kept in memory even when
  // the save fails, and saved with the next one or by finish().
  Status remember(std::string_view sender_id, const Offer& offer, std::int64_t now_ms);

  // The last save, for a node that stops: writes the record when an earlier
  // save failed; from then on entries are kept in memory only, so the file
  // is no longer touched once the data folder's lock is released.
  Status finish();

  std::vector<FinishedTransfer> entries() const;

 private:
  Status save_locked();

  mutable std::mutex mu_;                  // held across a save: saves never overlap
  std::string path_;                       // empty: not saved
  std::vector<FinishedTransfer> entries_;  // oldest first
  bool unsaved_ = false;                   // entries_ differ from what the file holds
};

// Answers a repeated offer of a finished transfer: "accept" with every file
// skipped, then waits (at most kRepeatedOfferLinger) for the sender's
// "complete" or the end of its stream, so that the sender reads the answer
// before the connection closes.
asio::awaitable<void> answer_finished_offer(SecureReader& reader, SecureWriter& writer,
                                            const Offer& offer);

}  // namespace wf
