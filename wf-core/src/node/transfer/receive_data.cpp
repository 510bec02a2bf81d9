#include "transfer/receive_data.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "async/blocking_pool.h"
#include "transfer/held_offers.h"
#include "transfer/moving_window.h"
#include "transfer/receive_lanes.h"
#include "transfer/resume_folder.h"
#include "transfer/sync_batches.h"

namespace wf {

namespace {

ReceiveOutcome failed(bool fatal, std::string message) {
  return ReceiveOutcome{ReceiveOutcome::Failed{fatal, std::move(message)}};
}

asio::awaitable<ReceiveOutcome> send_error(SecureWriter& writer, std::string_view code,
                                           std::string message) {
  Frame error = frame::Error{std::string(code), message};
  (void)co_await send_frame(writer, std::move(error));
  co_return failed(true, std::move(message));
}

// Whether `e`, or an error it wraps, is the volume or the user's quota
// being full.
bool is_out_of_space(const Error& e) {
  for (const Error* at = &e; at != nullptr; at = at->cause()) {
    if (at->os_code() == ENOSPC || at->os_code() == EDQUOT) return true;
  }
  return false;
}

// This device could not store what arrived: `e`, told as `what`.
Error storage_failure(const Error& e, std::string what) {
  return e.context(std::move(what), ErrorKind::StorageFailure);
}
Error cannot_write(const Error& e) { return storage_failure(e, "cannot write file"); }

// Whether `text` has the form of a file's digest in a "done" frame: 64 hex
// digits. Either case passes: a digest in upper case reaches the comparison
// with the lower-case one computed here, where it does not match.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// How the phase ends: with its outcome, or with a failure that leaves the
// transfer to a later attempt (failed, not fatal, what arrived kept): the
// connection's (closed, broken, silent for the idle limit) or this
// device's storage's (kind StorageFailure, told to the sender).
using Ended = std::variant<ReceiveOutcome, Error>;
// What a step of the phase gives: nothing while the phase goes on.
using Step = std::optional<Ended>;

class Receiver {
 public:
  explicit Receiver(ReceiveData in) : in_(std::move(in)) {}

  asio::awaitable<ReceiveOutcome> run() {
    Ended ended = co_await receive();
    // Once the phase has ended nothing of it touches its partial files,
    // which a later attempt of the transfer may take up: a batch still on
    // the pool (after a failure that ended the phase before it was
    // settled) is waited for, and nothing of it is saved.
    co_await batches_.let_go();
    if (auto* outcome = std::get_if<ReceiveOutcome>(&ended)) co_return std::move(*outcome);
    // A later attempt took over: whatever its writes or reads that stopped
    // with it say, the attempt ends for that, and its sender, gone to the
    // later attempt, is told nothing. The files it placed count: with all
    // of them in place the transfer is done.
    if (in_.taken_over.is_cancelled()) {
      if (all_done()) co_return std::get<ReceiveOutcome>(done());
      co_return failed(false, std::string(kTakenOver));
    }
    // A transfer that gave way ends for that, whatever its writes or reads
    // that stopped with it say.
    if (in_.room_taken.is_cancelled()) {
      ended = Error(std::string(kGaveWay), ErrorKind::StorageFailure);
    }
    const Error& failure = std::get<Error>(ended);
    // The sender of what this device could not store tries again later, so
    // it is not fatal here either: the resume folder stays with the files
    // received whole and the bytes of the file that failed, and the next
    // attempt continues after them instead of receiving every file a
    // second time. A file is only ever taken as whole once its digest
    // matched, so nothing a failed write left behind is.
    if (failure.kind() == ErrorKind::StorageFailure) {
      (void)co_await send_storage_error(in_.writer, failure.full_text());
    }
    co_return failed(false, connection_failure_text(failure));
  }

 private:
  asio::awaitable<Ended> receive() {
    if (all_done()) co_return done();
    if (in_.context.lanes) ticket_.emplace(in_.context.lanes);
    take_lane();
    // The sender is silent once this passes: the idle limit after the last
    // message that said something (see idle_word), counted once this side's
    // handling of it has ended, so that the receiver's own work does not
    // count.
    Clock::time_point silent_at = Clock::now() + in_.context.idle_limit;
    for (;;) {
      // A message already buffered is read without waiting, so the read
      // alone would not see the token while the sender keeps it full.
      if (in_.token.is_cancelled()) co_return co_await stopped();
      // Files finishing on the pool are saved and confirmed before the
      // receiver waits for the network: a sender that waits for them is
      // never kept waiting.
      if (batches_.unsettled() > 0 && !in_.reader.input_pending()) {
        if (auto ended = co_await settle_all()) co_return std::move(*ended);
      }
      const Clock::duration left = std::max(silent_at - Clock::now(), Clock::duration::zero());
      Result<WatchedMessage> read = co_await read_message_within(in_.reader, in_.token, left);
      if (!read) co_return co_await stream_ended(std::move(read).error());
      WatchedMessage& message = *read;
      if (std::holds_alternative<Stopped>(message)) co_return co_await stopped();
      if (std::holds_alternative<TimedOut>(message)) co_return co_await went_silent();
      if (std::holds_alternative<Closed>(message)) {
        co_return co_await stream_ended(Error("connection closed"));
      }
      Step ended;
      bool said_nothing = false;
      if (auto* data = std::get_if<FileData>(&message)) {
        said_nothing = idle_word(data->bytes);
        ended = co_await on_data(data->bytes);
      } else {
        ended = co_await on_frame(std::get<Frame>(message));
      }
      if (ended) co_return std::move(*ended);
      if (!said_nothing) {
        silent_at = Clock::now() + in_.context.idle_limit;
      } else if (Clock::now() >= silent_at) {
        // Taken from what had arrived, which a read takes without waiting.
        co_return co_await went_silent();
      }
      if (in_.done.size() + batches_.unsettled() >= in_.offer.files.size()) {
        if (auto settled = co_await settle_all()) co_return std::move(*settled);
      }
      if (all_done()) co_return done();
    }
  }

  // While one lives, the receiver is at work for the transfer (reading
  // back what it holds, writing what arrived, syncing to disk): that time
  // does not count against the transfer's pace, so the transfer keeps its
  // room meanwhile.
  class AtWork {
   public:
    explicit AtWork(Receiver& r) : r_(r) {
      if (r_.work_++ == 0) r_.tell_work(true);
    }
    AtWork(const AtWork&) = delete;
    AtWork& operator=(const AtWork&) = delete;
    ~AtWork() {
      if (--r_.work_ == 0) r_.tell_work(false);
    }

   private:
    Receiver& r_;
  };

  void tell_work(bool working) {
    if (in_.space) in_.space->at_work(working);
    in_.progress(progress::AtWork{working});
  }

  // Whether `chunk`, a message of file data, says nothing of the sender's
  // progress: an empty one beyond what the open file's part is worth
  // (on_sender_at_work). Such a message does not put off the idle limit:
  // a sender that sends nothing else goes silent for it as if it sent
  // nothing at all.
  bool idle_word(Bytes chunk) const { return file_ && chunk.empty() && part_credit_ == 0; }

  asio::awaitable<Ended> went_silent() {
    co_return co_await stream_ended(Error(std::string(kStoppedResponding), ErrorKind::TimedOut));
  }

  static Ended done() { return ReceiveOutcome{ReceiveOutcome::Done{}}; }
  bool all_done() const { return in_.done.size() >= in_.offer.files.size(); }

  // Full-size buffers while the transfer has a lane (or the node keeps no
  // lanes); without one the reader keeps its small buffer and each piece of
  // data goes to the file at once. Tried again at every file's start, so
  // that a lane freed meanwhile is taken up.
  void take_lane() {
    if (buffers_) return;
    if (ticket_ && !ticket_->take_lane()) return;
    buffers_ = make_receive_buffers();
    in_.reader.set_buffer_size(kReadBufferSize);
  }

  // Ends the phase with a protocol error, once the files received whole
  // are saved; the open file is dropped without writing what is buffered.
  asio::awaitable<Ended> protocol_error(std::string message) {
    file_.reset();
    if (auto ended = co_await settle_all()) co_return std::move(*ended);
    co_return co_await send_protocol_error(in_.writer, std::move(message));
  }

  // The token fired: a later attempt of the transfer takes over, the
  // transfer gives its room to another one, or it is cancelled. Only a
  // cancel ends it for good.
  asio::awaitable<Ended> stopped() {
    if (in_.taken_over.is_cancelled()) {
      co_return co_await stream_ended(Error(std::string(kTakenOver)));
    }
    if (in_.room_taken.is_cancelled()) {
      co_return co_await stream_ended(Error(std::string(kGaveWay), ErrorKind::StorageFailure));
    }
    co_return co_await cancel();
  }

  asio::awaitable<Ended> cancel() {
    file_.reset();
    if (auto ended = co_await settle_all()) co_return std::move(*ended);
    Frame cancel = frame::Cancel{in_.offer.tid, std::string("canceled by receiver")};
    (void)co_await send_frame(in_.writer, std::move(cancel));
    in_.writer.shutdown_send();
    co_return ReceiveOutcome{ReceiveOutcome::Canceled{"canceled"}};
  }

  // The stream ended or failed, or the transfer stops for want of room:
  // what arrived stays in the partial file, so that a later offer resumes
  // after it.
  asio::awaitable<Ended> stream_ended(Error failure) {
    // Files received whole are still saved; their confirmations may not
    // reach the sender, but their done records spare them on a resume.
    (void)co_await settle_all();
    if (file_) {
      (void)co_await file_->write_out();
      file_.reset();
    }
    co_return failure;
  }

  asio::awaitable<Step> on_data(Bytes chunk) {
    if (!file_) co_return co_await protocol_error("file data outside a file");
    if (chunk.empty()) co_return co_await on_sender_at_work();
    part_credit_ = 0;  // the part is read back: its sender is at data
    if (chunk.size() > file_->missing()) {
      co_return co_await protocol_error("more data than the offered size");
    }
    if (!claims_room(chunk.size())) {
      co_return co_await stream_ended(Error(std::string(kNoRoomReason), ErrorKind::StorageFailure));
    }
    Status kept;
    if (file_->write_may_wait(chunk.size())) {
      // The write may wait while the pool writes and hashes the buffers
      // before it (a slow disk, a crowded machine): that time is this
      // device's own work, not its sender's.
      AtWork work(*this);
      kept = co_await file_->write(chunk);
    } else {
      kept = co_await file_->write(chunk);
    }
    if (!kept) {
      file_.reset();
      co_return cannot_write(kept.error());
    }
    in_.progress(progress::BytesMoved{chunk.size()});
    co_return std::nullopt;
  }

  // An empty message of file data writes nothing. Before a resumed file's
  // first data it is its sender's word that it reads back the part this
  // device holds (send.h): each counts toward the transfer's pace as the
  // bytes it stands for would, a MiB at most and the part's size in all,
  // so that a sender that only says so keeps its room no longer than
  // sending the part again would. Anywhere else it counts for nothing.
  asio::awaitable<Step> on_sender_at_work() {
    const std::uint64_t credit = std::min(part_credit_, kMovingFloor);
    if (credit == 0) co_return std::nullopt;
    part_credit_ -= credit;
    if (!claims_room(credit, false)) {
      co_return co_await stream_ended(Error(std::string(kNoRoomReason), ErrorKind::StorageFailure));
    }
    in_.progress(progress::ReadBack{credit});
    co_return std::nullopt;
  }

  // Counts `bytes` more against the transfer's claim on free space: bytes
  // written (`on_volume`), or bytes of a part its sender read back; false
  // when the claim, moving again after a stall, finds no room left for
  // what the transfer still has to write.
  bool claims_room(std::uint64_t bytes, bool on_volume = true) {
    if (!in_.space) return true;
    const SpaceClaims::Clock::time_point now = SpaceClaims::Clock::now();
    std::optional<std::uint64_t> free;
    if (in_.space->wakes(bytes, now)) free = known_free_space(in_.context.download_dir);
    if (!on_volume) return in_.space->read_back(bytes, now, free);
    return in_.space->written(bytes, now, free);
  }

  asio::awaitable<Step> on_frame(Frame& frame) {
    if (auto* begin = std::get_if<frame::Begin>(&frame)) co_return co_await on_begin(*begin);
    if (auto* done = std::get_if<frame::Done>(&frame)) co_return co_await on_done(*done);
    // However the sender ends, the files it finished are kept.
    if (auto ended = co_await settle_all()) co_return ended;
    file_.reset();
    if (std::holds_alternative<frame::Complete>(frame)) {
      co_return failed(true, "transfer ended prematurely");
    }
    if (auto* cancel = std::get_if<frame::Cancel>(&frame)) {
      co_return ReceiveOutcome{ReceiveOutcome::Canceled{sender_cancel_reason(cancel->reason)}};
    }
    if (auto* error = std::get_if<frame::Error>(&frame)) {
      co_return failed(true, sender_error_message(*error));
    }
    co_return co_await protocol_error("unexpected frame");
  }

  asio::awaitable<Step> on_begin(const frame::Begin& begin) {
    if (begin.idx >= in_.offer.files.size()) {
      co_return co_await protocol_error("unknown file index");
    }
    const OfferFile& offered = in_.offer.files[begin.idx];
    if (file_ || in_.done.count(begin.idx) != 0 || batches_.holds(begin.idx) ||
        begin.offset > offered.size) {
      co_return co_await protocol_error("unexpected file start");
    }
    take_lane();
    // Opened now, before any of its data is taken: a file that cannot be
    // written ends the phase at its start.
    // A resumed file's bytes are read back into its digest first, until
    // the token fires: a reading back cut short ends the phase as the
    // token says.
    AtWork work(*this);
    Result<std::unique_ptr<IncomingFile>> opened = co_await IncomingFile::open(
        in_.resume_folder, begin.idx, begin.offset, offered.size, buffers_, in_.token);
    if (!opened && in_.token.is_cancelled()) co_return co_await stopped();
    if (!opened) {
      if (auto ended = co_await settle_all()) co_return ended;
      co_return cannot_write(opened.error());
    }
    file_ = std::move(*opened);
    part_credit_ = begin.offset;
    in_.progress(progress::FileStarted{offered.rel});
    co_return std::nullopt;
  }

  asio::awaitable<Step> on_done(const frame::Done& done) {
    if (!file_ || file_->idx() != done.idx) {
      co_return co_await protocol_error("unexpected end of file");
    }
    if (file_->missing() != 0) co_return co_await protocol_error("file payload truncated");
    // Before the digest is kept: it waits with the file's batch until the
    // batch is synced, and a sender could make every one of them megabytes.
    if (!is_hex_digest(done.sha256)) {
      co_return co_await protocol_error("checksum of " + in_.offer.files[done.idx].rel +
                                        " is not 64 hex digits");
    }
    // Until the confirmations are written, which waits on the sender.
    std::optional<AtWork> work(std::in_place, *this);
    if (Status st = co_await file_->settle(); !st) {
      file_.reset();
      co_return cannot_write(st.error());
    }
    const std::unique_ptr<IncomingFile> file = std::move(file_);
    const Bytes rest = file->rest();
    if (rest.size() <= kFinishingRest) {
      // A small rest is copied, so that the next files arrive meanwhile.
      batches_.add(file->idx(), done.sha256, file->file(), rest);
      work.reset();
      if (!batches_.batch_full()) co_return std::nullopt;
      co_return co_await start_batch();
    }
    // The last bytes, the sync and the digest in one trip to the pool.
    const std::shared_ptr<HashedFile> hashed = file->file();
    Result<FinishedFile> finished =
        co_await run_blocking([&] { return finish_file(*hashed, rest, true); });
    Step saved = co_await save(file->idx(), done.sha256, std::move(finished));
    work.reset();
    if (saved) co_return saved;
    co_return co_await write_oks();
  }

  // Hands the files collected so far to the pool as one batch, after the
  // oldest batch has been saved when too many are in flight.
  asio::awaitable<Step> start_batch() {
    while (batches_.must_settle()) {
      if (auto ended = co_await settle_oldest()) co_return ended;
    }
    co_await batches_.start_batch();
    co_return std::nullopt;
  }

  // Saves the files of the oldest batch in flight, once its job has ended.
  // None of them is moved or confirmed unless the sync that covers them
  // succeeded. Every way the phase ends saves the files received whole
  // first, as a file is saved as soon as it ends when it is finished in the
  // receiver's turn.
  asio::awaitable<Step> settle_oldest() {
    {
      // Until the confirmations are written, which waits on the sender.
      AtWork work(*this);
      Result<std::vector<SyncedFile>> settled = co_await batches_.settle_oldest();
      if (!settled) co_return cannot_write(settled.error());
      for (SyncedFile& f : *settled) {
        if (auto ended = co_await save(f.idx, f.sha256, std::move(f.finished))) co_return ended;
      }
    }
    co_return co_await write_oks();
  }

  asio::awaitable<Step> settle_all() {
    if (auto ended = co_await start_batch()) co_return ended;
    while (batches_.in_flight()) {
      if (auto ended = co_await settle_oldest()) co_return ended;
    }
    co_return std::nullopt;
  }

  // Checks a fully synced partial file against the sender's digest, moves
  // it into place, records it and confirms it.
  asio::awaitable<Step> save(std::uint32_t idx, const std::string& sha256,
                             Result<FinishedFile> synced) {
    if (!synced) co_return cannot_write(synced.error());
    const OfferFile& offered = in_.offer.files[idx];
    if (synced->sha256 != sha256) {
      ::unlinkat(in_.resume_folder.fd(), partial_file_name(idx).c_str(), 0);
      co_return co_await send_protocol_error(in_.writer, "checksum mismatch for " + offered.rel);
    }
    std::optional<std::string> local = local_relative_path(offered.rel, in_.top_names);
    if (!local) co_return co_await send_protocol_error(in_.writer, "file outside offered items");

    if (Status moved = placer_.move_into_place(idx, synced->inode, *local); !moved) {
      // A full disk can meet the note of the move, a folder or the move
      // itself; a later attempt may find room.
      if (is_out_of_space(moved.error())) {
        co_return storage_failure(moved.error(), "cannot save " + offered.rel);
      }
      co_return co_await send_protocol_error(
          in_.writer, "cannot save " + offered.rel + ": " + moved.error().full_text());
    }
    if (Status logged = placer_.record_done(idx); !logged) {
      co_return storage_failure(logged.error(), "cannot record progress");
    }
    in_.done.insert(idx);
    in_.progress(progress::FileDone{});
    // Held: the "ok"s of a batch go out together (write_oks).
    if (Status held = hold_frame(in_.writer, frame::Ok{in_.offer.tid, idx}); !held) {
      co_return std::move(held).error();
    }
    co_return std::nullopt;
  }

  // Writes the "ok"s held.
  asio::awaitable<Step> write_oks() {
    if (Status sent = co_await write_held(in_.writer); !sent) co_return std::move(sent).error();
    co_return std::nullopt;
  }

  ReceiveData in_;
  // With the node's lanes. Declared before the buffers, so that they go
  // first: the last transfer to end gives their memory back.
  std::optional<ReceiveLanes::Ticket> ticket_;
  std::shared_ptr<FileBuffers> buffers_;  // null without a lane
  std::unique_ptr<IncomingFile> file_;    // the open file, if any
  // What the open file's sender may still be credited for reading back
  // its part (on_sender_at_work), until the file's first data.
  std::uint64_t part_credit_ = 0;
  int work_ = 0;  // AtWork guards alive
  // Files received whole and not yet saved. A file is saved and confirmed
  // only after every older one of them.
  SyncBatches batches_{in_.resume_folder};
  FilePlacer placer_{in_.download, in_.resume_folder};
};

}  // namespace

asio::awaitable<ReceiveOutcome> send_protocol_error(SecureWriter& writer, std::string message) {
  return send_error(writer, "protocol", std::move(message));
}

asio::awaitable<ReceiveOutcome> send_storage_error(SecureWriter& writer, std::string message) {
  return send_error(writer, kStorageErrorCode, std::move(message));
}

asio::awaitable<ReceiveOutcome> receive_file_data(ReceiveData in) {
  Receiver receiver(std::move(in));
  co_return co_await receiver.run();
}

}  // namespace wf
