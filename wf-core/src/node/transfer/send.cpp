#include "transfer/send.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <variant>

#include "async/blocking_pool.h"
#include "async/queue.h"
#include "async/race.h"
#include "store/atomic_file.h"
#include "store/ids_and_text.h"
#include "transfer/file_reader.h"

namespace wf {

namespace {

// One item of the reply channel: a frame of the receiver, or the text of
// the failure that ended its stream.
struct ReplyError {
  std::string text;
};
using ReplyItem = std::variant<Frame, ReplyError>;

struct Cancelled {};
using Reply = std::variant<Frame, Cancelled, SendOutcome>;

SendOutcome failed(std::string text) { return SendOutcome::failed(false, std::move(text)); }
SendOutcome fatal(std::string text) { return SendOutcome::failed(true, std::move(text)); }
SendOutcome error_text(const Error& e) { return failed(connection_failure_text(e)); }

// How long a failed write waits for the receiver's word on why.
constexpr std::chrono::seconds kExplanationWait{1};
// How long the sender that ends a transfer waits for the receiver to close
// its side after the "cancel".
constexpr std::chrono::seconds kFarewellWait{10};

asio::awaitable<void> transfer_reply_reader(SecureReader reader, QueueSender<ReplyItem> replies) {
  for (;;) {
    Result<std::optional<Frame>> read = co_await read_frame(reader);
    if (!read) {
      replies.send(ReplyError{read.error().full_text()});
      co_return;
    }
    if (!*read) {
      replies.send(ReplyError{"connection closed"});
      co_return;
    }
    if (!replies.send(std::move(**read))) co_return;
  }
}

// The reply reader lives no longer than the call: whatever the receiver
// still sends after the end is of no use.
class ReaderTask {
 public:
  explicit ReaderTask(TaskHandle<void> task) : task_(std::move(task)) {}
  ReaderTask(const ReaderTask&) = delete;
  ReaderTask& operator=(const ReaderTask&) = delete;
  ~ReaderTask() { task_.abort(); }

 private:
  TaskHandle<void> task_;
};

asio::awaitable<Reply> wait_for_reply(QueueReceiver<ReplyItem>& replies, Clock::time_point deadline,
                                      const CancellationToken& token) {
  auto got = co_await race(replies.recv(), token, deadline);
  if (got.cancelled()) co_return Cancelled{};
  if (!got.finished()) co_return failed(std::string(kStoppedResponding));
  std::optional<ReplyItem>& item = got.value();
  if (!item) co_return failed("connection closed");
  if (auto* e = std::get_if<ReplyError>(&*item)) co_return failed(std::move(e->text));
  co_return std::move(std::get<Frame>(*item));
}

// A frame of the data phase: nothing to go on, or how the transfer ends.
std::optional<SendOutcome> handle_transfer_reply(const Frame& frame,
                                                 std::set<std::uint32_t>& pending,
                                                 const ProgressFn& progress) {
  if (const auto* ok = std::get_if<frame::Ok>(&frame)) {
    if (pending.erase(ok->idx) != 0) progress(progress::FileDone{});
    return std::nullopt;
  }
  if (const auto* cancel = std::get_if<frame::Cancel>(&frame)) {
    return SendOutcome::canceled(receiver_cancel_reason(cancel->reason));
  }
  if (const auto* error = std::get_if<frame::Error>(&frame)) return receiver_error(*error);
  return fatal("unexpected frame from receiver");
}

// ---- reading files ahead of the network ----

// How a failure to read the file `rel` ends the transfer: one that ended
// early has changed since its scan.
SendOutcome read_failure(const std::string& rel, const Error& e) {
  if (e.kind() == ErrorKind::UnexpectedEof) return fatal("file changed while sending: " + rel);
  return fatal("cannot read " + rel + ": " + e.full_text());
}

// Small files are read in batches: one trip to the blocking pool reads
// many of them whole, so that a tree of small files is not paced by one
// trip per file.
constexpr std::uint64_t kBatchedFileSize = 64 * 1024;
constexpr std::size_t kMaxBatchFiles = 256;

// One file of a batch: its path, where its bytes lie in the batch buffer,
// and its digest or why it could not be read.
struct BatchedFile {
  std::uint32_t idx = 0;
  std::string abs;
  std::size_t at = 0;
  std::size_t size = 0;
  std::string sha256;
  std::optional<Error> failure;
};

// Reads each file whole into `into` at its place and hashes it. Stops at
// the first failure: the files after it are not read.
void read_batch(std::vector<BatchedFile>& batch, std::uint8_t* into) {
  for (BatchedFile& b : batch) {
    HashedFile file;
    const std::span<std::uint8_t> bytes(into + b.at, b.size);
    Status read = file.open_to_read(b.abs);
    if (read) read = file.read_exactly(bytes);
    if (!read) {
      b.failure = std::move(read).error();
      return;
    }
    file.hash(bytes);
    b.sha256 = file.digest();
  }
}

// Puts the next segment of `data` in the writer's plaintext as one message
// of file data, and drops it from `data`.
void next_segment(SecureWriter& writer, Bytes& data) {
  const std::size_t n = std::min(data.size(), kPieceSize);
  PlaintextBuffer& pt = writer.plaintext();
  pt.clear();
  pt.push_back(static_cast<std::uint8_t>(MessageType::FileData));
  pt.append(data.first(n));
  data = data.subspan(n);
}

// An empty message of file data: the sender is at work for the file
// begun (reading back the part the receiver holds).
asio::awaitable<Status> write_at_work(SecureWriter& writer) {
  PlaintextBuffer& pt = writer.plaintext();
  pt.clear();
  pt.push_back(static_cast<std::uint8_t>(MessageType::FileData));
  co_return co_await write_noise_message(writer);
}

asio::awaitable<Status> send_segments(SecureWriter& writer, Bytes data) {
  while (!data.empty()) {
    next_segment(writer, data);
    WF_CO_TRY(co_await write_noise_message(writer));
  }
  co_return Status();
}

// A small file as the writer's held messages: "begin", its data and "done".
Status hold_file(SecureWriter& writer, const std::string& tid, const BatchedFile& b, Bytes data) {
  WF_TRY(hold_frame(writer, frame::Begin{tid, b.idx, 0}));
  while (!data.empty()) {
    next_segment(writer, data);
    WF_TRY(writer.hold_message());
  }
  return hold_frame(writer, frame::Done{tid, b.idx, b.sha256});
}

// The messages of small files held before they are written together.
constexpr std::size_t kHeldBytes = 256 * 1024;

// ---- one call ----

class Sender {
 public:
  Sender(SecureWriter& writer, const OutgoingJob& job, CancellationToken token, ProgressFn progress,
         QueueReceiver<ReplyItem> replies, Clock::duration confirm_timeout)
      : writer_(writer),
        job_(job),
        token_(std::move(token)),
        progress_(std::move(progress)),
        replies_(std::move(replies)),
        confirm_timeout_(confirm_timeout) {}

  asio::awaitable<SendOutcome> run() {
    if (Status sent = co_await send_frame(writer_, offer_frame()); !sent) {
      co_return error_text(sent.error());
    }
    progress_(progress::SetState{TransferState::Waiting});

    Reply answer = co_await wait_for_reply(replies_, Clock::now() + kAnswerTimeout, token_);
    if (auto* ended = std::get_if<SendOutcome>(&answer)) co_return std::move(*ended);
    if (std::holds_alternative<Cancelled>(answer)) co_return co_await cancel();
    const Frame& frame = std::get<Frame>(answer);
    if (const auto* reject = std::get_if<frame::Reject>(&frame)) {
      co_return SendOutcome::rejected(reject_reason(reject->reason));
    }
    if (const auto* cancel = std::get_if<frame::Cancel>(&frame)) {
      co_return SendOutcome::canceled(receiver_cancel_reason(cancel->reason));
    }
    if (const auto* error = std::get_if<frame::Error>(&frame)) co_return receiver_error(*error);
    const auto* accept = std::get_if<frame::Accept>(&frame);
    if (accept == nullptr) co_return fatal("unexpected reply to offer");
    co_return co_await data_phase(*accept);
  }

 private:
  Frame offer_frame() const {
    Offer offer;
    offer.tid = job_.tid;
    for (const ScannedTop& top : job_.tops) offer.tops.push_back(OfferTop{top.name, top.dir});
    for (const ScannedFile& file : job_.files)
      offer.files.push_back(OfferFile{file.rel, file.size});
    offer.dirs = job_.dirs;
    offer.total = job_.total;
    return frame::Offer{std::move(offer)};
  }

  asio::awaitable<SendOutcome> cancel() {
    co_await farewell("canceled by sender");
    co_return SendOutcome::canceled("canceled");
  }

  // Sends "cancel" with `reason` and closes the sending direction, then
  // waits (at most kFarewellWait) until the receiver has closed its side,
  // taking what it still sends: a connection closed while the receiver's
  // bytes wait unread in it is reset, and the reset would drop, on the
  // receiver's side, what it has not read yet, the "cancel" among it.
  asio::awaitable<void> farewell(std::string reason) {
    co_await send_cancel_and_close(writer_, job_.tid, std::move(reason));
    const auto deadline = Clock::now() + kFarewellWait;
    for (;;) {
      auto got = co_await race(replies_.recv(), deadline);
      if (!got.finished() || !got.value()) co_return;
      if (std::holds_alternative<ReplyError>(*got.value())) co_return;
    }
  }

  asio::awaitable<SendOutcome> data_phase(const frame::Accept& accept) {
    const std::set<std::uint32_t> skip = skip_set(accept, job_.files.size());
    const std::map<std::uint32_t, std::uint64_t> resume = resume_map(accept, job_.files.size());
    progress_(progress::Resumed{static_cast<std::uint32_t>(skip.size()),
                                bytes_already_done(job_.files, skip, resume)});
    progress_(progress::SetState{TransferState::Active});

    std::vector<BatchedFile> batch;
    std::size_t batch_bytes = 0;
    for (std::uint32_t idx = 0; idx < job_.files.size(); ++idx) {
      if (skip.count(idx) != 0) continue;
      auto it = resume.find(idx);
      const std::uint64_t offset =
          it == resume.end() ? 0 : std::min(job_.files[idx].size, it->second);
      const std::uint64_t size = job_.files[idx].size;
      if (offset == 0 && size <= kBatchedFileSize) {
        if (batch.size() == kMaxBatchFiles || batch_bytes + size > kSendChunk) {
          if (auto ended = co_await send_batch(batch)) co_return *ended;
          batch_bytes = 0;
        }
        batch.push_back(BatchedFile{
            idx, job_.files[idx].abs, batch_bytes, static_cast<std::size_t>(size), {}, {}});
        batch_bytes += static_cast<std::size_t>(size);
        continue;
      }
      if (auto ended = co_await send_batch(batch)) co_return *ended;
      batch_bytes = 0;
      if (std::optional<SendOutcome> ended = co_await send_file(idx, offset)) co_return *ended;
    }
    if (auto ended = co_await send_batch(batch)) co_return *ended;
    if (auto ended = co_await confirmed()) co_return *ended;

    Frame complete = frame::Complete{job_.tid};
    (void)co_await send_frame(writer_, std::move(complete));
    writer_.shutdown_send();
    co_return SendOutcome::done();
  }

  // Waits until every file sent so far is confirmed; nothing when the
  // transfer goes on. Each "ok" is waited for the confirmation limit at
  // most, counted from the end of the receiver's reading back while the
  // writer allows it that (SecureWriter::allow_peer_work_until): a
  // receiver that reads back a resumed part takes nothing meanwhile, and
  // the rest of the file may have fitted in the connection's buffers.
  asio::awaitable<std::optional<SendOutcome>> confirmed() {
    while (!pending_.empty()) {
      Reply reply =
          co_await wait_for_reply(replies_, writer_.wait_deadline(confirm_timeout_), token_);
      if (auto* ended = std::get_if<SendOutcome>(&reply)) co_return std::move(*ended);
      if (std::holds_alternative<Cancelled>(reply)) co_return co_await cancel();
      if (auto ended = handle_transfer_reply(std::get<Frame>(reply), pending_, progress_)) {
        co_return *ended;
      }
    }
    co_return std::nullopt;
  }

  // Reads the small files of `batch` in one trip and sends each whole,
  // several files in one write; nothing when the transfer goes on. Empties
  // `batch`.
  asio::awaitable<std::optional<SendOutcome>> send_batch(std::vector<BatchedFile>& batch) {
    if (batch.empty()) co_return std::nullopt;
    std::uint8_t* const area = buffers_->get(0);
    // The job owns what it uses: it may be left behind.
    auto read = [files = std::move(batch), buffers = buffers_, area]() mutable {
      read_batch(files, area);
      return std::move(files);
    };
    batch.clear();
    BlockingJob<std::vector<BatchedFile>> reading = co_await start_blocking(std::move(read));
    std::optional<std::vector<BatchedFile>> read_files = co_await wait_unless(reading, token_);
    if (!read_files) co_return co_await read_left_behind();
    const std::vector<BatchedFile> files = std::move(*read_files);
    for (std::size_t i = 0; i < files.size(); ++i) {
      const BatchedFile& b = files[i];
      const std::string& rel = job_.files[b.idx].rel;
      progress_(progress::FileStarted{rel});
      if (b.failure) {
        // The files before it still go out whole.
        (void)co_await write_held(writer_);
        co_return co_await give_up(read_failure(rel, *b.failure));
      }
      if (Status held = hold_file(writer_, job_.tid, b, Bytes(area + b.at, b.size)); !held) {
        co_return co_await explained_failure(held.error());
      }
      pending_.insert(b.idx);
      if (b.size > 0) progress_(progress::BytesMoved{b.size});
      if (writer_.held() < kHeldBytes && i + 1 < files.size()) continue;
      if (Status sent = co_await write_held(writer_); !sent) {
        co_return co_await explained_failure(sent.error());
      }
      if (token_.is_cancelled()) co_return co_await cancel();
      if (auto ended = drain_replies()) co_return ended;
    }
    co_return std::nullopt;
  }

  // Sends one file from `offset`; nothing when the transfer goes on.
  asio::awaitable<std::optional<SendOutcome>> send_file(std::uint32_t idx, std::uint64_t offset) {
    const ScannedFile& scanned = job_.files[idx];
    progress_(progress::FileStarted{scanned.rel});

    FileReader reader(buffers_, token_);
    std::optional<Result<Bytes>> opened =
        co_await reader.open(scanned.abs, offset, scanned.size - offset);
    if (!opened) co_return co_await read_left_behind();
    Result<Bytes> chunk = std::move(*opened);
    // Before "begin": a file the receiver holds whole is not read past its
    // open, and a "begin" for a file that cannot be opened would make the
    // receiver check its file against the digest of nothing.
    if (!chunk) co_return co_await give_up(read_failure(scanned.rel, chunk.error()));

    // A resumed file is begun once the receiver has confirmed every file
    // before it, so that it meets the "begin" at once: its reading back,
    // and the time allowed for it, start together.
    if (offset > 0) {
      if (auto ended = co_await confirmed()) co_return ended;
    }
    Frame begin = frame::Begin{job_.tid, idx, offset};
    if (Status sent = co_await send_frame(writer_, std::move(begin)); !sent) {
      co_return co_await explained_failure(sent.error());
    }
    // The receiver reads back its own copy of the part from now on, and
    // takes nothing meanwhile. What an earlier file was allowed is over:
    // it is confirmed.
    if (offset > 0) writer_.allow_peer_work_until(Clock::now() + read_back_allowance(offset));
    // The part the receiver holds goes to the digest while the receiver
    // reads back its own copy of it. Each chunk of it is followed by an
    // empty message of file data, which writes nothing: it tells the
    // receiver that this side is at work for the transfer, which for a
    // large part takes longer than the receiver waits for a message.
    while (reader.reading_back()) {
      std::optional<Result<bool>> read = co_await reader.read_back();
      if (!read) co_return co_await read_left_behind();
      if (token_.is_cancelled()) co_return co_await cancel();
      if (auto ended = drain_replies()) co_return ended;
      if (!*read) co_return co_await give_up(read_failure(scanned.rel, read->error()));
      if (!**read) {
        // All of it: the data follows, from its first chunk (none: empty).
        co_await reader.read_ahead();
        std::optional<Result<Bytes>> first = co_await reader.next();
        if (!first) co_return co_await read_left_behind();
        if (!*first) co_return co_await give_up(read_failure(scanned.rel, first->error()));
        chunk = std::move(*first);
        break;
      }
      if (Status told = co_await write_at_work(writer_); !told) {
        co_return co_await explained_failure(told.error());
      }
    }
    while (!chunk->empty()) {
      // The chunk is hashed, and the next one read, while it goes out.
      co_await reader.read_ahead();
      if (Status sent = co_await send_segments(writer_, *chunk); !sent) {
        co_return co_await explained_failure(sent.error());
      }
      std::optional<Result<Bytes>> next = co_await reader.next();
      if (!next) co_return co_await read_left_behind();
      progress_(progress::BytesMoved{chunk->size()});
      if (token_.is_cancelled()) co_return co_await cancel();
      if (auto ended = drain_replies()) co_return ended;
      if (!*next) co_return co_await give_up(read_failure(scanned.rel, next->error()));
      chunk = std::move(*next);
    }

    Frame done = frame::Done{job_.tid, idx, reader.digest()};
    if (Status sent = co_await send_frame(writer_, std::move(done)); !sent) {
      co_return co_await explained_failure(sent.error());
    }
    pending_.insert(idx);
    co_return std::nullopt;
  }

  // This side ends the transfer for good (a file that cannot be read, or
  // that changed while it was sent): the receiver is told why with
  // "cancel", so that it ends the transfer too and drops what it kept for
  // a resume that will never come.
  asio::awaitable<SendOutcome> give_up(SendOutcome failure) {
    co_await farewell(failure.text);
    co_return failure;
  }

  // A read of the pool that was not waited for to its end: the transfer
  // was cancelled (the read may never return: a file on a mount that
  // hangs), or the pool stopped.
  asio::awaitable<SendOutcome> read_left_behind() {
    if (token_.is_cancelled()) co_return co_await cancel();
    co_return co_await give_up(fatal("cannot read a file: the blocking pool stopped"));
  }

  // A write that failed because the receiver ended the transfer (its
  // "cancel" or "error" went out just before it closed) ends as the
  // receiver said, not as a broken connection to be tried again.
  asio::awaitable<SendOutcome> explained_failure(const Error& write_error) {
    for (;;) {
      auto got = co_await race(replies_.recv(), kExplanationWait);
      if (!got.finished() || !got.value()) break;
      auto* frame = std::get_if<Frame>(&*got.value());
      if (frame == nullptr) break;
      if (auto ended = handle_transfer_reply(*frame, pending_, progress_)) co_return *ended;
    }
    co_return error_text(write_error);
  }

  // Takes what the receiver has said so far, without waiting.
  std::optional<SendOutcome> drain_replies() {
    while (std::optional<ReplyItem> item = replies_.try_recv()) {
      if (auto* e = std::get_if<ReplyError>(&*item)) return failed(std::move(e->text));
      if (auto ended = handle_transfer_reply(std::get<Frame>(*item), pending_, progress_)) {
        return ended;
      }
    }
    return std::nullopt;
  }

  SecureWriter& writer_;
  const OutgoingJob& job_;
  const CancellationToken token_;
  const ProgressFn progress_;
  QueueReceiver<ReplyItem> replies_;
  // The two read buffers: every file's chunks pass through them, and a
  // file's reads have all ended before the next file starts. Buffer 0 also
  // holds the batches of small files.
  std::shared_ptr<FileBuffers> buffers_ = std::make_shared<FileBuffers>(2, kSendChunk);
  std::set<std::uint32_t> pending_;  // "done" sent, "ok" not yet come
  const Clock::duration confirm_timeout_;
};

}  // namespace

std::chrono::seconds read_back_allowance(std::uint64_t part) {
  return std::chrono::seconds(part / kSlowestReadBack + (part % kSlowestReadBack != 0 ? 1 : 0));
}

std::set<std::uint32_t> skip_set(const frame::Accept& accept, std::size_t file_count) {
  std::set<std::uint32_t> skip;
  for (std::uint32_t idx : accept.skip) {
    if (idx < file_count) skip.insert(idx);
  }
  return skip;
}

std::map<std::uint32_t, std::uint64_t> resume_map(const frame::Accept& accept,
                                                  std::size_t file_count) {
  std::map<std::uint32_t, std::uint64_t> resume;
  for (const ResumePoint& point : accept.resume) {
    if (point.idx < file_count) resume[point.idx] = point.offset;
  }
  return resume;
}

std::uint64_t bytes_already_done(const std::vector<ScannedFile>& files,
                                 const std::set<std::uint32_t>& skip,
                                 const std::map<std::uint32_t, std::uint64_t>& resume) {
  std::uint64_t done = 0;
  for (std::uint32_t idx = 0; idx < files.size(); ++idx) {
    if (skip.count(idx) != 0) {
      done += files[idx].size;
    } else if (auto it = resume.find(idx); it != resume.end()) {
      done += std::min(files[idx].size, it->second);
    }
  }
  return done;
}

SendOutcome receiver_error(const frame::Error& error) {
  return SendOutcome::failed(error.code != kStorageErrorCode, bound_announced(error.message));
}

std::string reject_reason(const std::optional<std::string>& reason) {
  return reason ? bound_announced(*reason) : std::string("declined");
}

std::string receiver_cancel_reason(const std::optional<std::string>& reason) {
  return reason ? bound_announced(*reason) : std::string("canceled by receiver");
}

asio::awaitable<void> send_cancel_and_close(SecureWriter& writer, std::string tid,
                                            std::string reason) {
  Frame cancel = frame::Cancel{std::move(tid), std::move(reason)};
  (void)co_await send_frame(writer, std::move(cancel));
  writer.shutdown_send();
}

asio::awaitable<SendOutcome> send_transfer(RuntimeHandle runtime, SecureReader reader,
                                           SecureWriter& writer, const OutgoingJob& job,
                                           CancellationToken token, ProgressFn progress,
                                           Clock::duration confirm_timeout) {
  auto [replies_tx, replies] = make_queue<ReplyItem>();
  ReaderTask reader_task(
      runtime.spawn(transfer_reply_reader(std::move(reader), std::move(replies_tx))));
  Sender sender(writer, job, std::move(token), std::move(progress), std::move(replies),
                confirm_timeout);
  co_return co_await sender.run();
}

}  // namespace wf
