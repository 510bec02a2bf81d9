#include "transfer/receive_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <variant>
#include <vector>

#include "async/blocking_pool.h"
#include "async/race.h"
#include "filenames/numbered_name.h"
#include "filenames/sanitize.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "secure/sha256.h"
#include "store/atomic_file.h"
#include "store/helpers.h"
#include "transfer/receive_lanes.h"
#include "transfer/resume_folder.h"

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

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Whether `e`, or an error it wraps, is the volume or the user's quota
// being full.
bool is_out_of_space(const Error& e) {
  for (const Error* at = &e; at != nullptr; at = at->cause()) {
    if (at->os_code() == ENOSPC || at->os_code() == EDQUOT) return true;
  }
  return false;
}

// The next non-empty part of `rest` between separators.
std::optional<std::string_view> next_part(std::string_view& rest) {
  while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::size_t end = 0;
  while (end < rest.size() && !is_separator(rest[end])) ++end;
  std::string_view part = rest.substr(0, end);
  rest.remove_prefix(end);
  return part;
}

// The two write buffers of one call, shared with the job that writes one
// of them while the other fills. Left uninitialised: a tree of small files
// touches only the pages its files fill.
struct Buffers {
  std::array<std::unique_ptr<std::uint8_t[]>, 2> data{
      std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBuffer),
      std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBuffer)};
};

// A partial file received whole, written and closed: the digest of all it
// holds, and its inode for the note of its move.
struct FinishedFile {
  std::string sha256;
  std::uint64_t inode = 0;
};

// The partial file of one offered file, open from its "begin", and the
// digest of what it holds, shared with the blocking jobs that write it, so
// that a phase ending while a write runs leaves the job everything it uses.
class PartialFile {
 public:
  explicit PartialFile(int fd) : fd_(fd) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Reads the first `offset` bytes, those an earlier attempt received, back
  // into the digest.
  Status hash_prefix(std::uint64_t offset) {
    std::vector<std::uint8_t> scratch(std::min<std::uint64_t>(offset, kReceiveBuffer));
    std::uint64_t at = 0;
    while (at < offset) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(offset - at, scratch.size()));
      const ssize_t n = platform::retry_on_eintr(
          [&] { return ::pread(fd_.get(), scratch.data(), want, static_cast<off_t>(at)); });
      if (n < 0) return Error::last_os_error();
      if (n == 0) return Error("partial file is shorter than expected");
      digest_.update(Bytes(scratch.data(), static_cast<std::size_t>(n)));
      at += static_cast<std::uint64_t>(n);
    }
    return Status();
  }

  Status write(Bytes data) {
    hash(data);
    return write_only(data);
  }
  // The two halves of write(), for two threads at once: the bytes go to
  // the file and to the digest in the order of the calls of each.
  Status write_only(Bytes data) {
    return write_all(fd_.get(),
                     std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  void hash(Bytes data) { digest_.update(data); }

  // Writes the rest, syncs the file fully unless `sync` is false (a sync
  // of its whole file system follows then) and closes it.
  Result<FinishedFile> finish(Bytes rest, bool sync) {
    WF_TRY(write(rest));
    if (sync) WF_TRY(platform::full_sync(fd_.get()));
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return Error::last_os_error();
    fd_.reset();
    return FinishedFile{hex_encode(digest_.finish()), static_cast<std::uint64_t>(st.st_ino)};
  }

 private:
  platform::UniqueFd fd_;
  Sha256 digest_;
};

// Opens the partial file of file `idx` for data from `offset`: what lies
// beyond the offset is dropped, and the bytes before it are read back into
// the digest on the blocking pool.
asio::awaitable<Result<std::shared_ptr<PartialFile>>> open_for_data(
    const platform::OpenFolder& folder, std::uint32_t idx, std::uint64_t offset) {
  if (offset > 0 && partial_file_length(folder, idx) < offset) {
    co_return Error("partial file is shorter than expected");
  }
  Result<int> fd = open_partial_file(folder, idx, offset);
  if (!fd) co_return std::move(fd).error();
  auto file = std::make_shared<PartialFile>(*fd);
  if (offset > 0) {
    // A named local: g++ 12 destroys a temporary twice when a co_await
    // sits inside a call's arguments, and this one holds the file.
    auto hash = [file, offset] { return file->hash_prefix(offset); };
    Status hashed = co_await run_blocking(std::move(hash));
    if (!hashed) co_return std::move(hashed).error();
  }
  co_return file;
}

// A file whose last bytes are at most this many is finished on the pool
// while the next files arrive, together with the files received whole
// before and after it: a tree of small files is paced neither by one trip
// to the pool per file nor by one sync per file.
constexpr std::size_t kFinishingRest = 64 * 1024;

// How files finishing together are synced: how many make one batch (one
// trip to the pool, which writes their last bytes, closes them and syncs
// them), and how many batches run at once. Where the file system that
// holds the partial files can be synced whole, one sync covers a batch of
// many files for the cost of one; elsewhere each file is synced on its own,
// many at once. A file stays open until its batch's job runs: a batch is
// small enough for the descriptors it holds.
struct SyncBatching {
  std::size_t files;
  std::size_t in_flight;
  bool whole_file_system;
};
SyncBatching sync_batching() {
  if (platform::can_sync_file_system()) return {64, 4, true};
  return {1, 32, false};
}
// The last bytes a batch holds in memory at most.
constexpr std::size_t kBatchRestBytes = 4 * 1024 * 1024;

// A file received whole that waits in a batch: its index, the digest the
// sender gave, the file and the last bytes still to be written.
struct Unsynced {
  std::uint32_t idx;
  std::string sha256;
  std::shared_ptr<PartialFile> file;
  std::vector<std::uint8_t> rest;
};

// What the job of one batch did: each file's finish in order, up to the
// first that failed (those after it are left as they were), and the sync
// of the whole file system when it covers the batch.
struct FinishedBatch {
  std::vector<Result<FinishedFile>> files;
  Status synced;
};

FinishedBatch finish_batch(std::vector<Unsynced>& files, int sync_folder, bool whole_file_system) {
  FinishedBatch out;
  for (Unsynced& u : files) {
    out.files.push_back(u.file->finish(Bytes(u.rest.data(), u.rest.size()), !whole_file_system));
    u.file.reset();
    if (!out.files.back()) break;
  }
  if (whole_file_system && !out.files.empty() && out.files.front()) {
    out.synced = platform::sync_file_system(sync_folder);
  }
  return out;
}

class Receiver {
 public:
  explicit Receiver(ReceiveData in) : in_(std::move(in)) {}

  // The phase; a failure to store what arrived is told to the sender.
  asio::awaitable<ReceiveOutcome> run() {
    ReceiveOutcome outcome = co_await receive();
    const auto* failure = std::get_if<ReceiveOutcome::Failed>(&outcome.v);
    if (failure != nullptr && storage_failure_ == failure->message) {
      (void)co_await send_storage_error(in_.writer, *storage_failure_);
    }
    co_return outcome;
  }

 private:
  asio::awaitable<ReceiveOutcome> receive() {
    if (all_done()) co_return ReceiveOutcome{ReceiveOutcome::Done{}};
    if (in_.context.lanes) ticket_.emplace(in_.context.lanes);
    take_lane();
    for (;;) {
      // A message already buffered is read without waiting, so the race
      // alone would not see the token while the sender keeps it full.
      if (in_.token.is_cancelled()) co_return co_await cancel();
      // Files finishing on the pool are saved and confirmed before the
      // receiver waits for the network: a sender that waits for them is
      // never kept waiting.
      if (unsaved_ > 0 && !in_.reader.input_pending()) {
        if (auto ended = co_await settle_all()) co_return std::move(*ended);
      }
      std::optional<Result<ChannelMessage>> next = co_await next_message();
      if (!next) co_return co_await cancel();
      Result<ChannelMessage>& read = *next;
      if (!read) co_return co_await stream_ended(failed(false, read.error().full_text()));
      ChannelMessage& message = *read;
      if (std::holds_alternative<Closed>(message)) {
        co_return co_await stream_ended(failed(false, "connection closed"));
      }
      std::optional<ReceiveOutcome> ended;
      if (auto* data = std::get_if<FileData>(&message)) {
        ended = co_await on_data(data->bytes);
      } else {
        ended = co_await on_frame(std::get<Frame>(message));
      }
      if (ended) co_return std::move(*ended);
      if (in_.done.size() + unsaved_ >= in_.offer.files.size()) {
        if (auto settled = co_await settle_all()) co_return std::move(*settled);
      }
      if (all_done()) co_return ReceiveOutcome{ReceiveOutcome::Done{}};
    }
  }

  // This device could not store what arrived (a full disk, say). The
  // sender, told by run(), tries again later, so it is not fatal here: the
  // resume folder stays with the files received whole and the bytes of the
  // file that failed, and the next attempt continues after them instead of
  // receiving every file a second time. A file is only ever taken as whole
  // once its digest matched, so nothing a failed write left behind is.
  ReceiveOutcome storage_failure(std::string message) {
    storage_failure_ = message;
    return failed(false, std::move(message));
  }
  ReceiveOutcome cannot_write(const Error& e) {
    return storage_failure("cannot write file: " + e.full_text());
  }

  bool all_done() const { return in_.done.size() >= in_.offer.files.size(); }

  // Full-size buffers while the transfer has a lane (or the node keeps no
  // lanes); without one the reader keeps its small buffer and each piece of
  // data goes to the file at once. Tried again at every file's start, so
  // that a lane freed meanwhile is taken up.
  void take_lane() {
    if (buffers_) return;
    if (ticket_ && !ticket_->take_lane()) return;
    buffers_ = std::make_shared<Buffers>();
    in_.reader.set_buffer_size(kReadBufferSize);
  }

  // What the filling buffer holds.
  Bytes buffered() const {
    return buffers_ ? Bytes(buffers_->data[current_].get(), fill_) : Bytes();
  }

  // The next message, or nothing when the transfer is cancelled first; a
  // sender silent for the idle limit is the error kStoppedResponding.
  // What has arrived whole is taken at once; only a read that waits for
  // the peer is raced against the token and the limit.
  asio::awaitable<std::optional<Result<ChannelMessage>>> next_message() {
    if (in_.token.is_cancelled()) co_return std::nullopt;
    for (bool again = true; again;) {
      Result<std::optional<ChannelMessage>> buffered = take_message(in_.reader);
      if (!buffered) co_return Result<ChannelMessage>(std::move(buffered).error());
      if (*buffered) co_return Result<ChannelMessage>(std::move(**buffered));
      // Bytes that have reached the socket are taken the same way: only a
      // read that would wait for the peer pays for a race.
      Result<bool> arrived = read_arrived(in_.reader);
      if (!arrived) co_return Result<ChannelMessage>(std::move(arrived).error());
      again = *arrived;
    }
    auto got =
        co_await race(read_message(in_.reader), in_.token, Clock::now() + in_.context.idle_limit);
    if (got.cancelled()) co_return std::nullopt;
    // A message that came together with the deadline is still taken; the
    // read's own failure from being cut off is not.
    if (got.finished() || (got.has_value() && got.value().ok())) co_return std::move(got.value());
    co_return Result<ChannelMessage>(Error(std::string(kStoppedResponding), ErrorKind::TimedOut));
  }

  asio::awaitable<ReceiveOutcome> protocol_error(std::string message) {
    close_file();
    if (auto ended = co_await settle_all()) co_return std::move(*ended);
    co_return co_await send_protocol_error(in_.writer, std::move(message));
  }

  // Drops the open file without writing what is buffered.
  void close_file() {
    file_.reset();
    flushing_.reset();
    fill_ = 0;
  }

  asio::awaitable<ReceiveOutcome> cancel() {
    close_file();
    if (auto ended = co_await settle_all()) co_return std::move(*ended);
    Frame cancel = frame::Cancel{in_.offer.tid, std::string("canceled by receiver")};
    (void)co_await send_frame(in_.writer, std::move(cancel));
    in_.writer.shutdown_send();
    co_return ReceiveOutcome{ReceiveOutcome::Canceled{"canceled"}};
  }

  // The stream ended or failed: what arrived stays in the partial file, so
  // that a later offer resumes after it.
  asio::awaitable<ReceiveOutcome> stream_ended(ReceiveOutcome outcome) {
    // Files received whole are still saved; their confirmations may not
    // reach the sender, but their done records spare them on a resume.
    (void)co_await settle_all();
    if (file_) {
      (void)co_await finish_writes();
      close_file();
    }
    co_return outcome;
  }

  // Waits for the write in flight, if any.
  asio::awaitable<Status> await_flush() {
    if (!flushing_) co_return Status();
    Flushing flushing = std::move(*flushing_);
    flushing_.reset();
    std::optional<Status> written = co_await flushing.written.recv();
    std::optional<Status> hashed = co_await flushing.hashed.recv();
    if (!written || !hashed) co_return Error("the blocking pool stopped");
    co_return std::move(*written);
  }

  // Writes out everything buffered, in the task's turn.
  asio::awaitable<Status> finish_writes() {
    WF_CO_TRY(co_await await_flush());
    std::shared_ptr<PartialFile> file = file_;
    Bytes rest = buffered();
    fill_ = 0;
    co_return co_await run_blocking([&] { return file->write(rest); });
  }

  asio::awaitable<std::optional<ReceiveOutcome>> on_data(Bytes chunk) {
    if (!file_) co_return co_await protocol_error("file data outside a file");
    if (chunk.size() > size_ - written_)
      co_return co_await protocol_error("more data than the offered size");
    Status kept;
    if (buffers_) {
      kept = co_await buffer(chunk);
    } else {
      // No lane: the piece goes to the file from the reader's buffer, in
      // the task's turn.
      std::shared_ptr<PartialFile> file = file_;
      kept = co_await run_blocking([&] { return file->write(chunk); });
    }
    if (!kept) {
      close_file();
      co_return cannot_write(kept.error());
    }
    written_ += chunk.size();
    in_.progress(progress::BytesMoved{chunk.size()});
    co_return std::nullopt;
  }

  // Copies `chunk` into the filling buffer; a full one goes to the pool
  // first, after the write before it has ended.
  asio::awaitable<Status> buffer(Bytes chunk) {
    if (fill_ + chunk.size() > kReceiveBuffer) {
      WF_CO_TRY(co_await await_flush());
      // Written and hashed on two threads at once.
      auto write = [file = file_, buffers = buffers_, which = current_, n = fill_] {
        return file->write_only(Bytes(buffers->data[which].get(), n));
      };
      auto hash = [file = file_, buffers = buffers_, which = current_, n = fill_] {
        file->hash(Bytes(buffers->data[which].get(), n));
        return Status();
      };
      // Awaited into locals: g++ 12 destroys a temporary twice when a
      // co_await sits inside a call's arguments.
      OneshotReceiver<Status> written = co_await start_blocking(std::move(write));
      OneshotReceiver<Status> hashed = co_await start_blocking(std::move(hash));
      flushing_.emplace(Flushing{std::move(written), std::move(hashed)});
      current_ = 1 - current_;
      fill_ = 0;
    }
    std::memcpy(buffers_->data[current_].get() + fill_, chunk.data(), chunk.size());
    fill_ += chunk.size();
    co_return Status();
  }

  asio::awaitable<std::optional<ReceiveOutcome>> on_frame(Frame& frame) {
    if (auto* begin = std::get_if<frame::Begin>(&frame)) co_return co_await on_begin(*begin);
    if (auto* done = std::get_if<frame::Done>(&frame)) co_return co_await on_done(*done);
    // However the sender ends, the files it finished are kept.
    if (auto ended = co_await settle_all()) co_return ended;
    if (std::holds_alternative<frame::Complete>(frame)) {
      close_file();
      co_return failed(true, "transfer ended prematurely");
    }
    if (auto* cancel = std::get_if<frame::Cancel>(&frame)) {
      close_file();
      co_return ReceiveOutcome{ReceiveOutcome::Canceled{sender_cancel_reason(cancel->reason)}};
    }
    if (auto* error = std::get_if<frame::Error>(&frame)) {
      close_file();
      co_return failed(true, std::move(error->message));
    }
    co_return co_await protocol_error("unexpected frame");
  }

  asio::awaitable<std::optional<ReceiveOutcome>> on_begin(const frame::Begin& begin) {
    if (begin.idx >= in_.offer.files.size())
      co_return co_await protocol_error("unknown file index");
    const OfferFile& offered = in_.offer.files[begin.idx];
    if (file_ || in_.done.count(begin.idx) != 0 || is_unsaved(begin.idx) ||
        begin.offset > offered.size) {
      co_return co_await protocol_error("unexpected file start");
    }
    take_lane();
    // Opened now, before any of its data is taken: a file that cannot be
    // written ends the phase at its start.
    Result<std::shared_ptr<PartialFile>> opened =
        co_await open_for_data(in_.resume_folder, begin.idx, begin.offset);
    if (!opened) {
      if (auto ended = co_await settle_all()) co_return ended;
      co_return cannot_write(opened.error());
    }
    file_ = std::move(*opened);
    current_ = 0;
    fill_ = 0;
    written_ = begin.offset;
    size_ = offered.size;
    index_ = begin.idx;
    in_.progress(progress::FileStarted{offered.rel});
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<ReceiveOutcome>> on_done(const frame::Done& done) {
    if (!file_ || index_ != done.idx) co_return co_await protocol_error("unexpected end of file");
    if (written_ != size_) co_return co_await protocol_error("file payload truncated");

    if (Status st = co_await await_flush(); !st) {
      close_file();
      co_return cannot_write(st.error());
    }
    // The last bytes, the sync and the digest in one trip to the pool.
    std::shared_ptr<PartialFile> file = std::move(file_);
    if (fill_ <= kFinishingRest) {
      // A small rest is copied, so that the next files arrive meanwhile.
      const Bytes rest = buffered();
      batch_rest_bytes_ += rest.size();
      batch_.push_back(Unsynced{index_, done.sha256, std::move(file), {rest.begin(), rest.end()}});
      ++unsaved_;
      close_file();
      if (batch_.size() < batching_.files && batch_rest_bytes_ < kBatchRestBytes) {
        co_return std::nullopt;
      }
      co_return co_await start_batch();
    }
    Bytes rest = buffered();
    Result<FinishedFile> finished = co_await run_blocking([&] { return file->finish(rest, true); });
    close_file();
    if (auto ended = co_await save(index_, done.sha256, std::move(finished))) co_return ended;
    co_return co_await write_oks();
  }

  // The folder a sync of the whole file system goes through, shared with
  // the jobs that sync: its own descriptor, so that a phase that ends while
  // one runs leaves it a valid one.
  std::shared_ptr<platform::OpenFolder> sync_folder() {
    if (!sync_folder_) {
      const int fd = ::fcntl(in_.resume_folder.fd(), F_DUPFD_CLOEXEC, 0);
      sync_folder_ = std::make_shared<platform::OpenFolder>(fd, in_.resume_folder.path());
    }
    return sync_folder_;
  }

  // Hands the files collected so far to the pool as one batch, after the
  // oldest batch has been saved when too many are in flight.
  asio::awaitable<std::optional<ReceiveOutcome>> start_batch() {
    while (syncing_.size() >= batching_.in_flight) {
      if (auto ended = co_await settle_oldest()) co_return ended;
    }
    if (batch_.empty()) co_return std::nullopt;
    Syncing syncing;
    for (const Unsynced& u : batch_) syncing.files.emplace_back(u.idx, u.sha256);
    auto job = [files = std::make_shared<std::vector<Unsynced>>(std::move(batch_)),
                folder = sync_folder(), whole = batching_.whole_file_system] {
      return finish_batch(*files, folder->fd(), whole);
    };
    batch_.clear();
    batch_rest_bytes_ = 0;
    // Awaited into a local: g++ 12 destroys a temporary twice when a
    // co_await sits inside a call's arguments.
    OneshotReceiver<FinishedBatch> started = co_await start_blocking(std::move(job));
    syncing.result.emplace(std::move(started));
    syncing_.push_back(std::move(syncing));
    co_return std::nullopt;
  }

  // Saves the files of the oldest batch in flight, once its job has ended.
  // None of them is moved or confirmed unless the sync that covers them
  // succeeded. Every way the phase ends saves the files received whole
  // first, as a file is saved as soon as it ends when it is finished in the
  // receiver's turn.
  asio::awaitable<std::optional<ReceiveOutcome>> settle_oldest() {
    Syncing oldest = std::move(syncing_.front());
    syncing_.pop_front();
    unsaved_ -= oldest.files.size();
    std::optional<FinishedBatch> finished = co_await oldest.result->recv();
    if (!finished) co_return cannot_write(Error("the blocking pool stopped"));
    if (!finished->synced) co_return cannot_write(finished->synced.error());
    for (std::size_t i = 0; i < finished->files.size(); ++i) {
      const auto& [idx, sha256] = oldest.files[i];
      if (auto ended = co_await save(idx, sha256, std::move(finished->files[i]))) co_return ended;
    }
    co_return co_await write_oks();
  }

  asio::awaitable<std::optional<ReceiveOutcome>> settle_all() {
    if (auto ended = co_await start_batch()) co_return ended;
    while (!syncing_.empty()) {
      if (auto ended = co_await settle_oldest()) co_return ended;
    }
    co_return std::nullopt;
  }

  bool is_unsaved(std::uint32_t idx) const {
    const auto same = [&](const auto& f) { return f.first == idx; };
    return std::any_of(batch_.begin(), batch_.end(),
                       [&](const Unsynced& u) { return u.idx == idx; }) ||
           std::any_of(syncing_.begin(), syncing_.end(), [&](const Syncing& b) {
             return std::any_of(b.files.begin(), b.files.end(), same);
           });
  }

  // Checks a fully synced partial file against the sender's digest, moves
  // it into place, records it and confirms it.
  asio::awaitable<std::optional<ReceiveOutcome>> save(std::uint32_t idx, const std::string& sha256,
                                                      Result<FinishedFile> synced) {
    if (!synced) co_return cannot_write(synced.error());
    const OfferFile& offered = in_.offer.files[idx];
    if (synced->sha256 != sha256) {
      ::unlinkat(in_.resume_folder.fd(), partial_file_name(idx).c_str(), 0);
      co_return co_await send_protocol_error(in_.writer, "checksum mismatch for " + offered.rel);
    }
    std::optional<std::string> local = local_relative_path(offered.rel, in_.top_names);
    if (!local) co_return co_await send_protocol_error(in_.writer, "file outside offered items");

    if (Status saved = move_into_place(idx, synced->inode, *local); !saved) {
      std::string message = "cannot save " + offered.rel + ": " + saved.error().full_text();
      // A full disk can meet the note of the move, a folder or the move
      // itself; a later attempt may find room.
      if (is_out_of_space(saved.error())) co_return storage_failure(std::move(message));
      co_return co_await send_protocol_error(in_.writer, std::move(message));
    }
    if (Status logged = done_log_.append(done_log_line(idx)); !logged) {
      co_return storage_failure("cannot record progress: " + logged.error().full_text());
    }
    in_.done.insert(idx);
    in_.progress(progress::FileDone{});
    // Held: the "ok"s of a batch go out together (write_oks).
    if (Status held = hold_frame(in_.writer, frame::Ok{in_.offer.tid, idx}); !held) {
      co_return failed(false, held.error().full_text());
    }
    co_return std::nullopt;
  }

  // Writes the "ok"s held.
  asio::awaitable<std::optional<ReceiveOutcome>> write_oks() {
    if (Status sent = co_await write_held(in_.writer); !sent) {
      co_return failed(false, sent.error().full_text());
    }
    co_return std::nullopt;
  }

  // Moves the verified partial file of file `idx` to `local` under the
  // download folder, never over an existing file: a taken name gets the
  // numbered form, "__2", "__3", ... The folder is entered (and made)
  // without following a link and held for the files after it in the same
  // folder; each attempt is noted in the resume folder before it is made.
  Status move_into_place(std::uint32_t idx, std::uint64_t inode, const std::string& local) {
    const std::size_t slash = local.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : local.substr(0, slash);
    const std::string name = local.substr(slash == std::string::npos ? 0 : slash + 1);
    bool entered = !(target_ && target_rel_ == parent);
    if (entered) WF_TRY(enter_target(parent));
    const std::string partial = partial_file_name(idx);
    std::string candidate = name;
    for (unsigned long long n = 2;;) {
      const MoveNote note{idx, inode, parent.empty() ? candidate : parent + "/" + candidate};
      WF_TRY(moves_log_.append(move_note_line(note)));
      Status moved =
          platform::rename_no_replace_at(in_.resume_folder.fd(), partial, target_->fd(), candidate);
      if (moved) return moved;
      if (moved.error().kind() == ErrorKind::NotFound && !entered) {
        // The folder held since an earlier file is gone: it is entered (or
        // made) again by its path, once.
        WF_TRY(enter_target(parent));
        entered = true;
        continue;
      }
      if (moved.error().kind() != ErrorKind::AlreadyExists) return moved;
      candidate = numbered_name(name, number_suffix(n++), /*is_folder=*/false);
    }
  }

  Status enter_target(const std::string& parent) {
    target_.reset();
    WF_TRY_ASSIGN(platform::OpenFolder folder,
                  platform::open_folder_beneath(in_.download, parent, 0777));
    target_ = std::move(folder);
    target_rel_ = parent;
    return Status();
  }

  // A batch of files finishing on the pool: each file's index and the
  // digest the sender gave, in order, and the result of the batch's job.
  struct Syncing {
    std::vector<std::pair<std::uint32_t, std::string>> files;
    std::optional<OneshotReceiver<FinishedBatch>> result;
  };

  ReceiveData in_;
  // With the node's lanes. Declared before the buffers, so that they go
  // first: the last transfer to end gives their memory back.
  std::optional<ReceiveLanes::Ticket> ticket_;
  std::shared_ptr<Buffers> buffers_;   // null without a lane
  std::shared_ptr<PartialFile> file_;  // the open file, if any
  // The write and the hash of the full buffer in flight.
  struct Flushing {
    OneshotReceiver<Status> written;
    OneshotReceiver<Status> hashed;
  };
  std::optional<Flushing> flushing_;
  std::size_t current_ = 0;  // the buffer that fills
  std::size_t fill_ = 0;
  std::uint64_t written_ = 0;  // bytes of the open file held, the resumed prefix included
  std::uint64_t size_ = 0;
  std::uint32_t index_ = 0;
  const SyncBatching batching_ = sync_batching();
  // Files received whole and not yet saved: those collected for the next
  // batch, and the batches in flight, oldest first. A file is saved and
  // confirmed only after every older one of them.
  std::vector<Unsynced> batch_;
  std::size_t batch_rest_bytes_ = 0;
  std::deque<Syncing> syncing_;
  std::size_t unsaved_ = 0;                            // files in batch_ and syncing_
  std::shared_ptr<platform::OpenFolder> sync_folder_;  // made at the first batch
  OpenLog done_log_{in_.resume_folder, kDoneLogName};
  OpenLog moves_log_{in_.resume_folder, kMovesLogName};
  // The folder the last file was moved to, held open, and its path under
  // the download folder.
  std::optional<platform::OpenFolder> target_;
  std::string target_rel_;
  std::optional<std::string> storage_failure_;  // the message of one, once it happened
};

}  // namespace

asio::awaitable<ReceiveOutcome> send_protocol_error(SecureWriter& writer, std::string message) {
  return send_error(writer, "protocol", std::move(message));
}

asio::awaitable<ReceiveOutcome> send_storage_error(SecureWriter& writer, std::string message) {
  return send_error(writer, kStorageErrorCode, std::move(message));
}

std::optional<std::string> next_safe_component(ComponentWalk& walk) {
  while (std::optional<std::string_view> part = next_part(walk.rest)) {
    if (*part == "." || *part == "..") continue;
    return sanitize_file_name(*part);
  }
  return std::nullopt;
}

std::optional<std::string> local_relative_path(std::string_view rel, const TopNames& top_names) {
  std::optional<std::string_view> first = next_part(rel);
  if (!first) return std::nullopt;
  auto it = top_names.find(*first);
  if (it == top_names.end()) return std::nullopt;
  std::string path = it->second;
  ComponentWalk walk{rel};
  while (std::optional<std::string> component = next_safe_component(walk)) {
    path += '/';
    path += *component;
  }
  return path;
}

asio::awaitable<ReceiveOutcome> receive_file_data(ReceiveData in) {
  Receiver receiver(std::move(in));
  co_return co_await receiver.run();
}

}  // namespace wf
