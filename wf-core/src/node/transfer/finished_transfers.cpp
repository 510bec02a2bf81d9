/*
 * Matches offers against a list of finished transfers held in memory and mirrored to a JSON
 * record. contains() and remember() both reduce an offer to its sender, tid and files digest, so
 * the two agree on what counts as the same transfer. load() replaces the whole list and sets the
 * path that save_locked() writes to; finish() clears that path. One mutex guards the list, the
 * path and the unsaved flag. answer_finished_offer() uses none of this state and only speaks to
 * the sender.
 */
#include "transfer/finished_transfers.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "async/race.h"
#include "json/fields.h"
#include "secure/sha256.h"
#include "store/atomic_file.h"
#include "store/ids_and_text.h"
#include "store/record_file.h"

namespace wf {

template <>
inline constexpr auto json::fields<FinishedTransfer> = json::Record{
    "struct FinishedTransfer",
    field("sender_id", &FinishedTransfer::sender_id),
    field("tid", &FinishedTransfer::tid),
    field("files", &FinishedTransfer::files),
    field("finished", &FinishedTransfer::finished),
};

namespace {

// Feeds `n` as eight bytes, highest first, whatever the host's byte order: 258 becomes six zeros,
// 1, 2. The digests are stored in the record, so another layout would make the saved entries match
// nothing.
void feed_u64(Sha256& digest, std::uint64_t n) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  digest.update(Bytes(bytes, 8));
}

// Older than kFinishedKeptMs at `now_ms`; a time in the future is not old.
bool expired(const FinishedTransfer& e, std::int64_t now_ms) {
  // Widened because `finished` may come from the record with any 64-bit value, and the plain
  // difference could overflow.
  return static_cast<__int128>(now_ms) - e.finished > kFinishedKeptMs;
}

// Drops the expired entries, then, while there are too many, the oldest
// entry of the senders that hold the most (entries are oldest first).
void prune(std::vector<FinishedTransfer>& entries, std::int64_t now_ms) {
  std::erase_if(entries, [&](const FinishedTransfer& e) { return expired(e, now_ms); });
  while (entries.size() > kMaxFinishedTransfers) {
    // Counted afresh each round: the keys are views into the entries' strings, which erase()
    // moves. On a tie the oldest entry among the tied senders goes: with A, B, B, A both hold two,
    // and the first A is dropped.
    std::map<std::string_view, std::size_t> held;
    std::size_t most = 0;
    for (const FinishedTransfer& e : entries) most = std::max(most, ++held[e.sender_id]);
    entries.erase(std::find_if(entries.begin(), entries.end(), [&](const FinishedTransfer& e) {
      return held[e.sender_id] == most;
    }));
  }
}

std::string offer_files_digest(const Offer& offer) {
  Sha256 digest;
  for (const OfferFile& f : offer.files) {
    // The length before each path fixes where it ends, so different lists cannot run together into
    // the same bytes. Order counts too: the same files listed otherwise give another digest.
    feed_u64(digest, f.rel.size());
    digest.update(Bytes(reinterpret_cast<const std::uint8_t*>(f.rel.data()), f.rel.size()));
    feed_u64(digest, f.size);
  }
  return hex_encode(digest.finish());
}

bool same_transfer(const FinishedTransfer& e, std::string_view sender_id, std::string_view tid,
                   std::string_view files) {
  return e.sender_id == sender_id && e.tid == tid && e.files == files;
}

}  // namespace

std::string finished_transfers_json(const std::vector<FinishedTransfer>& entries) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  json::write_as(w, entries);
  return out;
}

Result<std::vector<FinishedTransfer>> parse_finished_transfers(std::string_view text) {
  WF_TRY_ASSIGN(const json::Value v, parse_record_text(text));
  return json::read_as<std::vector<FinishedTransfer>>(v);
}

std::optional<std::string> FinishedTransfers::load(std::string path, std::int64_t now_ms) {
  std::vector<FinishedTransfer> read;
  std::optional<std::string> notice;
  Result<std::string> text = read_file(path);
  // Only a missing file passes silently as an empty list. Any other read error takes the same way
  // as text that does not parse, with no text to hand on.
  if (text || text.error().kind() != ErrorKind::NotFound) {
    auto parsed = text ? parse_finished_transfers(*text)
                       : Result<std::vector<FinishedTransfer>>(text.error());
    if (parsed) {
      read = std::move(*parsed);
    } else {
      notice = damaged_file_notice(path, parsed.error(), kDamagedFinishedConsequence,
                                   move_damaged_file(path, text ? &*text : nullptr));
    }
  }
  prune(read, now_ms);
  std::lock_guard lock(mu_);
  path_ = std::move(path);
  entries_ = std::move(read);
  // Entries pruned just now may still be in the file; they leave it with the next save, as
  // finish() does not write for them alone.
  unsaved_ = false;
  return notice;
}

bool FinishedTransfers::contains(std::string_view sender_id, const Offer& offer) const {
  // Hashed before the lock is taken, so a long file list does not hold up other callers.
  const std::string files = offer_files_digest(offer);
  std::lock_guard lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const FinishedTransfer& e) {
    return same_transfer(e, sender_id, offer.tid, files);
  });
}

Status FinishedTransfers::remember(std::string_view sender_id, const Offer& offer,
                                   std::int64_t now_ms) {
  FinishedTransfer entry{std::string(sender_id), offer.tid, offer_files_digest(offer), now_ms};
  std::lock_guard lock(mu_);
  // A transfer remembered again moves to the end with its new time, which keeps the list free of
  // duplicates and in the order prune() relies on.
  std::erase_if(entries_, [&](const FinishedTransfer& e) {
    return same_transfer(e, entry.sender_id, entry.tid, entry.files);
  });
  entries_.push_back(std::move(entry));
  prune(entries_, now_ms);
  // Set before the save, and cleared by save_locked() only once the write succeeded, so a failure
  // leaves it set for finish().
  unsaved_ = true;
  return save_locked();
}

Status FinishedTransfers::finish() {
  std::lock_guard lock(mu_);
  Status saved = unsaved_ ? save_locked() : Status();
  // Cleared even when the save failed; a later remember() then succeeds without touching the disk.
  path_.clear();
  return saved;
}

Status FinishedTransfers::save_locked() {
  if (path_.empty()) return Status();
  WF_TRY(write_file_atomically(path_, finished_transfers_json(entries_)));
  unsaved_ = false;
  return Status();
}

std::vector<FinishedTransfer> FinishedTransfers::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

asio::awaitable<void> answer_finished_offer(SecureReader& reader, SecureWriter& writer,
                                            const Offer& offer) {
  // The indices of all files in the offer: three files give 0, 1, 2.
  std::vector<std::uint32_t> every_file(offer.files.size());
  for (std::uint32_t i = 0; i < every_file.size(); ++i) every_file[i] = i;
  Frame accept = frame::Accept{offer.tid, {}, std::move(every_file)};
  if (!co_await send_frame(writer, std::move(accept))) co_return;
  // The sender has nothing to send but "complete"; whatever else comes
  // ends the wait as well.
  (void)co_await read_frame_timeout(reader, Clock::now() + kRepeatedOfferLinger);
  // The sending side is shut only after the wait, whichever way that ended.
  writer.shutdown_send();
}

}  // namespace wf
