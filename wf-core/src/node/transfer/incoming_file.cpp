/*
 * Opens a partial file at an offset, brings its digest up to that offset, then passes each new
 * piece of data on by one of two ways. The way is settled once, at open: with write buffers
 * everything goes through the FileWriter, without them each piece is hashed and written in a pool
 * job of its own. Both ways work on the same HashedFile, so settle() has to come before rest() and
 * file() are used to finish the file.
 */
#include "transfer/incoming_file.h"

#include <algorithm>

#include "async/blocking_pool.h"
#include "transfer/pool_hook.h"
#include "transfer/resume_folder.h"

namespace wf {

namespace {

Error shorter_than_expected() { return Error("partial file is shorter than expected"); }

PoolHook& part_read_hook() {
  static PoolHook hook;
  return hook;
}

}  // namespace

void set_part_read_hook(std::function<void()> hook) { part_read_hook().set(std::move(hook)); }

std::shared_ptr<FileBuffers> make_receive_buffers() {
  return std::make_shared<FileBuffers>(2, kReceiveBuffer);
}

IncomingFile::IncomingFile(std::shared_ptr<HashedFile> file, std::uint32_t idx,
                           std::uint64_t offset, std::uint64_t size,
                           std::shared_ptr<FileBuffers> buffers)
    : file_(std::move(file)), idx_(idx), size_(size), held_(offset) {
  if (buffers) writer_.emplace(file_, std::move(buffers), FileWriter::Digest::Feed);
}

asio::awaitable<Result<std::unique_ptr<IncomingFile>>> IncomingFile::open(
    const platform::OpenFolder& folder, std::uint32_t idx, std::uint64_t offset, std::uint64_t size,
    std::shared_ptr<FileBuffers> buffers, CancellationToken stop) {
  // Checked before the file is opened, because opening at an offset drops what lies beyond it and
  // cannot supply bytes that are not there.
  if (offset > 0 && partial_file_length(folder, idx) < offset) co_return shorter_than_expected();
  Result<int> fd = open_partial_file(folder, idx, offset);
  if (!fd) co_return std::move(fd).error();
  auto file = std::make_shared<HashedFile>(platform::UniqueFd(*fd));
  if (offset > 0) {
    // Read back through a write buffer when there is one: nothing else
    // uses them before the data.
    auto hash = [file, offset, buffers, stop, hook = part_read_hook().get()]() -> Status {
      std::unique_ptr<std::uint8_t[]> own;
      std::span<std::uint8_t> scratch;
      if (buffers) {
        scratch = {buffers->get(0), buffers->size()};
      } else {
        // A prefix of 300,000 bytes gets a buffer of that size; one of 5 MiB is read through a
        // single buffer of 1 MiB.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(offset, kReceiveBuffer));
        own = std::make_unique_for_overwrite<std::uint8_t[]>(n);
        scratch = {own.get(), n};
      }
      // The hook runs before the token is looked at, so a stop fired while the hook holds the job
      // is seen before the next read.
      const auto go_on = [&] {
        if (hook) (*hook)();
        return !stop.is_cancelled();
      };
      WF_TRY_ASSIGN(const std::uint64_t hashed, file->hash_prefix(offset, scratch, go_on));
      // A short count has two causes, so the stop is tested first; a stop that fires after the
      // whole prefix was hashed does not fail the open.
      if (hashed < offset && stop.is_cancelled()) return Error(std::string(kReadBackStopped));
      if (hashed < offset) return shorter_than_expected();
      return Status();
    };
    // A named local: g++ 12 destroys a temporary twice when a co_await
    // sits inside a call's arguments, and this one holds the file.
    Status hashed = co_await run_blocking(std::move(hash));
    if (!hashed) co_return std::move(hashed).error();
  }
  std::unique_ptr<IncomingFile> incoming(
      new IncomingFile(std::move(file), idx, offset, size, std::move(buffers)));
  if (incoming->writer_) co_await incoming->writer_->start();
  co_return std::move(incoming);
}

asio::awaitable<Status> IncomingFile::write(Bytes chunk) {
  if (writer_) {
    WF_CO_TRY(co_await writer_->append(chunk));
  } else {
    std::shared_ptr<HashedFile> file = file_;
    WF_CO_TRY(co_await run_blocking([&] { return file->hash_and_write(chunk); }));
  }
  // Reached only when the piece was taken without error, so a failed write leaves missing()
  // unchanged. With the writer, bytes counted here may still be in memory.
  held_ += chunk.size();
  co_return Status();
}

asio::awaitable<Status> IncomingFile::settle() {
  // Without the writer, write() returns only after its pool job has ended, so nothing is left in
  // flight.
  if (!writer_) co_return Status();
  co_return co_await writer_->settle();
}

Bytes IncomingFile::rest() { return writer_ ? writer_->buffered() : Bytes(); }

asio::awaitable<Status> IncomingFile::write_out() {
  if (!writer_) co_return Status();
  co_return co_await writer_->flush();
}

}  // namespace wf
