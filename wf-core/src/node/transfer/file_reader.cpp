#include "transfer/file_reader.h"

#include <fcntl.h>

#include <algorithm>

#include "async/blocking_pool.h"

namespace wf {

FileReader::FileReader(std::shared_ptr<FileBuffers> buffers, CancellationToken token)
    : buffers_(std::move(buffers)), token_(std::move(token)) {}

FileReader::~FileReader() = default;

asio::awaitable<std::optional<Result<Bytes>>> FileReader::open(const std::string& path,
                                                               std::uint64_t offset,
                                                               std::uint64_t length) {
  const std::size_t size = buffers_->size();
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, size));
  const bool whole = length <= size;
  // The job owns what it uses: it may be left behind.
  auto open_and_read = [file = file_, buffers = buffers_, into = buffers_->get(0), size, path,
                        offset, want, whole]() -> Result<std::size_t> {
    WF_TRY(file->open_to_read(path));
    if (offset > 0) {
      WF_TRY_ASSIGN(const std::uint64_t hashed, file->hash_prefix(offset, {into, size}));
      if (hashed < offset) return file_ended_early();
      WF_TRY(file->seek(offset));
    }
    WF_TRY_ASSIGN(const std::size_t n, file->read({into, want}));
    if (n == 0 && want > 0) return file_ended_early();
    if (whole) file->hash(Bytes(into, n));
    return n;
  };
  BlockingJob<Result<std::size_t>> opening = co_await start_blocking(std::move(open_and_read));
  std::optional<Result<std::size_t>> got = co_await wait_unless(opening, token_);
  if (!got) co_return std::nullopt;
  if (!*got) co_return Result<Bytes>(std::move(*got).error());
  left_ = length - **got;
  current_ = 0;
  chunk_ = Bytes(buffers_->get(0), **got);
  chunk_hashed_ = whole;
  co_return Result<Bytes>(chunk_);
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
    want_ = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffers_->size()));
    auto read = [file = file_, buffers = buffers_,
                 into = std::span<std::uint8_t>(buffers_->get(1 - current_), want_)] {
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
