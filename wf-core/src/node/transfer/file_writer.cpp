#include "transfer/file_writer.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "async/blocking_pool.h"

namespace wf {

namespace {

// A buffer handed over: its bytes, and its permit, given back once the last
// job that uses the buffer is done with it.
struct Piece {
  const std::uint8_t* data;
  std::size_t length;
  std::shared_ptr<SemaphorePermit> permit;
};

// The queue of one job, and whether that job runs.
struct Line {
  std::deque<Piece> queue;
  bool running = false;
};

enum class Job { Write, Hash };

}  // namespace

struct FileWriter::Shared {
  Shared(std::shared_ptr<HashedFile> f, std::shared_ptr<FileBuffers> b, Digest d)
      : file(std::move(f)), buffers(std::move(b)), digest(d) {}

  const std::shared_ptr<HashedFile> file;
  const std::shared_ptr<FileBuffers> buffers;
  const Digest digest;
  std::mutex mu;
  Line writes;                   // guarded by mu
  Line hashes;                   // guarded by mu
  std::optional<Error> failure;  // the first failed write; guarded by mu

  Line& line(Job job) { return job == Job::Write ? writes : hashes; }

  void fail(Error e) {
    std::lock_guard lk(mu);
    if (!failure) failure = std::move(e);
  }

  // Runs on the pool: takes the pieces of `job`'s line until none is left.
  // After a failure the rest are dropped.
  void drain(Job job) {
    for (;;) {
      std::optional<Piece> piece;
      bool failed;
      {
        std::lock_guard lk(mu);
        Line& l = line(job);
        if (l.queue.empty()) {
          l.running = false;
          return;
        }
        piece.emplace(std::move(l.queue.front()));
        l.queue.pop_front();
        failed = failure.has_value();
      }
      if (failed) continue;
      const Bytes bytes(piece->data, piece->length);
      if (job == Job::Hash) {
        file->hash(bytes);
      } else if (Status st = file->write(bytes); !st) {
        fail(std::move(st).error());
      }
    }
  }

  // A job that never ran: its line is dropped, and the bytes in it count as
  // not written.
  void abandon(Job job) {
    std::deque<Piece> dropped;  // let go after the lock: their permits wake the task
    {
      std::lock_guard lk(mu);
      if (!failure) failure = Error("the blocking pool stopped");
      dropped.swap(line(job).queue);
      line(job).running = false;
    }
  }

  // One run of a line's job on the pool. It holds the shared state; when
  // the pool drops it without running it, it says so.
  class Drain {
   public:
    Drain(std::shared_ptr<Shared> shared, Job job) : shared_(std::move(shared)), job_(job) {}
    Drain(Drain&&) noexcept = default;
    Drain& operator=(Drain&&) = delete;
    ~Drain() {
      if (shared_) shared_->abandon(job_);
    }

    bool operator()() {
      const std::shared_ptr<Shared> shared = std::move(shared_);
      shared->drain(job_);
      return true;
    }

   private:
    std::shared_ptr<Shared> shared_;
    Job job_;
  };
};

FileWriter::FileWriter(std::shared_ptr<HashedFile> file, std::shared_ptr<FileBuffers> buffers,
                       Digest digest)
    : free_(buffers->count()) {
  shared_ = std::make_shared<Shared>(std::move(file), std::move(buffers), digest);
}

FileWriter::~FileWriter() = default;

asio::awaitable<void> FileWriter::start() { held_ = co_await free_.acquire(); }

std::span<std::uint8_t> FileWriter::room() {
  FileBuffers& buffers = *shared_->buffers;
  return {buffers.get(current_) + fill_, buffers.size() - fill_};
}

Bytes FileWriter::buffered() { return {shared_->buffers->get(current_), fill_}; }

asio::awaitable<Status> FileWriter::reserve(std::size_t n) {
  const FileBuffers& buffers = *shared_->buffers;
  if (buffers.size() - fill_ >= n) co_return Status();
  WF_CO_TRY(co_await hand_over());
  current_ = (current_ + 1) % buffers.count();
  // Free once its jobs are done with it: buffers are written in order, so
  // a failure of the writes before it is known by then.
  held_ = co_await free_.acquire();
  co_return failure_so_far();
}

asio::awaitable<Status> FileWriter::append(Bytes data) {
  const std::size_t size = shared_->buffers->size();
  while (!data.empty()) {
    if (size - fill_ < std::min(data.size(), size)) {
      WF_CO_TRY(co_await reserve(std::min(data.size(), size)));
    }
    const std::span<std::uint8_t> into = room();
    const std::size_t n = std::min(into.size(), data.size());
    std::memcpy(into.data(), data.data(), n);
    took(n);
    data = data.subspan(n);
  }
  co_return Status();
}

asio::awaitable<Status> FileWriter::settle() {
  held_.reset();
  // Nothing handed over, or all of it written: no job to wait for (a tree
  // of small files never hands over a buffer).
  if (free_.available() == shared_->buffers->count()) co_return failure_so_far();
  std::vector<SemaphorePermit> all;
  for (std::size_t i = 0; i < shared_->buffers->count(); ++i) {
    SemaphorePermit permit = co_await free_.acquire();
    all.push_back(std::move(permit));
  }
  co_return failure_so_far();
}

asio::awaitable<Status> FileWriter::flush() {
  Status handed = co_await hand_over();
  Status written = co_await settle();
  WF_CO_TRY(handed);
  co_return written;
}

Status FileWriter::failure_so_far() const {
  std::lock_guard lk(shared_->mu);
  if (shared_->failure) return *shared_->failure;
  return Status();
}

asio::awaitable<Status> FileWriter::hand_over() {
  WF_CO_TRY(failure_so_far());
  bool start_write = false;
  bool start_hash = false;
  if (fill_ > 0 && held_) {
    Piece piece{shared_->buffers->get(current_), fill_,
                std::make_shared<SemaphorePermit>(std::move(*held_))};
    held_.reset();
    std::lock_guard lk(shared_->mu);
    if (shared_->digest == Digest::Feed) {
      shared_->hashes.queue.push_back(piece);
      start_hash = !std::exchange(shared_->hashes.running, true);
    }
    shared_->writes.queue.push_back(std::move(piece));
    start_write = !std::exchange(shared_->writes.running, true);
  }
  fill_ = 0;
  // The jobs report through the shared state. The writer keeps each until
  // the next one of its line starts, the line having told that it ended,
  // or until the writer goes, which leaves it behind. (Awaited into
  // locals: g++ 12 destroys a temporary twice when a co_await sits inside
  // a call's arguments.)
  if (start_hash) {
    if (hashing_) hashing_->returned();
    Shared::Drain job(shared_, Job::Hash);
    BlockingJob<bool> started = co_await start_blocking(std::move(job));
    hashing_.emplace(std::move(started));
  }
  if (start_write) {
    if (writing_) writing_->returned();
    Shared::Drain job(shared_, Job::Write);
    BlockingJob<bool> started = co_await start_blocking(std::move(job));
    writing_.emplace(std::move(started));
  }
  co_return Status();
}

}  // namespace wf
