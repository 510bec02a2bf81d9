#include "transfer/file_reader.h"

#include <fcntl.h>

#include <algorithm>

#include "async/blocking_pool.h"
#include "transfer/pool_hook.h"

namespace wf {

namespace {

PoolHook& read_back_hook() {
  static PoolHook hook;
  return hook;
}

}  // namespace

void set_read_back_hook(std::function<void()> hook) { read_back_hook().set(std::move(hook)); }

FileReader::FileReader(std::shared_ptr<FileBuffers> buffers, CancellationToken token)
    : buffers_(std::move(buffers)), token_(std::move(token)) {}

FileReader::~FileReader() { *stop_ = true; }

asio::awaitable<std::optional<Result<Bytes>>> FileReader::open(const std::string& path,
                                                               std::uint64_t offset,
                                                               std::uint64_t length) {
  const std::size_t size = buffers_->size();
  // With a part, the open alone.
  const auto want =
      offset > 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(length, size));
  const bool whole = offset == 0 && length <= size;
  // The job owns what it uses: it may be left behind.
  auto open_and_read = [file = file_, buffers = buffers_, into = buffers_->get(0), path, want,
                        whole]() -> Result<std::size_t> {
    WF_TRY(file->open_to_read(path));
    if (want == 0) return std::size_t{0};
    WF_TRY_ASSIGN(const std::size_t n, file->read({into, want}));
    if (n == 0) return file_ended_early();
    if (whole) file->hash(Bytes(into, n));
    return n;
  };
  BlockingJob<Result<std::size_t>> opening = co_await start_blocking(std::move(open_and_read));
  std::optional<Result<std::size_t>> got = co_await wait_unless(opening, token_);
  if (!got) co_return std::nullopt;
  if (!*got) co_return Result<Bytes>(std::move(*got).error());
  part_ = offset;
  left_ = length - **got;
  current_ = 0;
  chunk_ = Bytes(buffers_->get(0), **got);
  chunk_hashed_ = whole;
  co_return Result<Bytes>(chunk_);
}

asio::awaitable<std::optional<Result<bool>>> FileReader::read_back() {
  if (!reading_back_) {
    auto [sender, receiver] = make_queue<std::uint64_t>();
    read_back_.emplace(std::move(receiver));
    // The job owns what it uses: it may be left behind. It lets go of the
    // queue as it returns, which ends the queue.
    auto read = [file = file_, buffers = buffers_, into = buffers_->get(0), size = buffers_->size(),
                 part = part_, hook = read_back_hook().get(), stop = stop_,
                 chunks = std::move(sender)]() mutable -> Status {
      QueueSender<std::uint64_t> told = std::move(chunks);
      for (std::uint64_t left = part; left > 0;) {
        if (*stop) return Status();
        if (hook) (*hook)();
        // Whole chunks, however the system's reads come: the task tells
        // the receiver of each, which takes each as a chunk's worth.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size));
        WF_TRY(file->read_exactly({into, want}));
        file->hash(Bytes(into, want));
        left -= want;
        if (!told.send(want)) return Status();  // the reader has gone
      }
      return Status();
    };
    BlockingJob<Status> started = co_await start_blocking(std::move(read));
    reading_back_.emplace(std::move(started));
  }
  Raced<std::optional<std::uint64_t>> chunk = co_await race(read_back_->recv(), token_);
  if (!chunk.finished()) {
    *stop_ = true;
    co_return std::nullopt;
  }
  if (chunk.value()) co_return Result<bool>(true);
  // The job has returned, or was dropped with the pool.
  std::optional<Status> ended = co_await wait_unless(*reading_back_, token_);
  reading_back_.reset();
  read_back_.reset();
  if (!ended) co_return std::nullopt;
  if (!*ended) co_return Result<bool>(std::move(*ended).error());
  part_read_ = true;
  co_return Result<bool>(false);
}

asio::awaitable<void> FileReader::read_ahead() {
  // The jobs hold the file and the buffers. (Awaited into locals: g++ 12
  // destroys a temporary twice when a co_await sits inside a call's
  // arguments.)
  if (!chunk_hashed_ && !chunk_.empty()) {
    auto hash = [file = file_, buffers = buffers_, data = chunk_] {
      file->hash(data);
      return true;
    };
    BlockingJob<bool> started = co_await start_blocking(std::move(hash));
    hashing_.emplace(std::move(started));
  }
  if (left_ > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffers_->size()));
    auto read = [file = file_, buffers = buffers_,
                 into = std::span<std::uint8_t>(buffers_->get(1 - current_), want)] {
      return file->read(into);
    };
    BlockingJob<Result<std::size_t>> started = co_await start_blocking(std::move(read));
    reading_.emplace(std::move(started));
  }
}

asio::awaitable<std::optional<Result<Bytes>>> FileReader::next() {
  if (hashing_) {
    std::optional<bool> hashed = co_await wait_unless(*hashing_, token_);
    hashing_.reset();
    if (!hashed) co_return std::nullopt;
  }
  chunk_ = Bytes();
  if (!reading_) co_return Result<Bytes>(chunk_);
  std::optional<Result<std::size_t>> read = co_await wait_unless(*reading_, token_);
  reading_.reset();
  if (!read) co_return std::nullopt;
  if (!*read) co_return Result<Bytes>(std::move(*read).error());
  if (**read == 0) co_return Result<Bytes>(file_ended_early());
  current_ = 1 - current_;
  left_ -= **read;
  chunk_ = Bytes(buffers_->get(current_), **read);
  chunk_hashed_ = false;
  co_return Result<Bytes>(chunk_);
}

}  // namespace wf
