// The partial file of one offered file while its data arrives, from its
// "begin" to its "done": the file in the resume folder, the digest of all
// it holds, and the way its data takes there.
//
// With the transfer's write buffers (it holds one of the node's lanes,
// receive_lanes.h), the data collects in one buffer while the one before
// is written and hashed on two threads of the blocking pool (FileWriter),
// so that the reader never waits for the disk or the digest of the bytes
// before. Without them, each piece of data is written and hashed at once,
// straight from the reader's buffer, on the pool in the task's turn.
//
// One task drives it. The jobs it starts hold what they use, so that it may
// go while one runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "async/cancellation_token.h"
#include "platform/files.h"
#include "transfer/file_writer.h"
#include "transfer/hashed_file.h"
#include "util/result.h"

namespace wf {

// One buffer of received data on its way to a partial file.
inline constexpr std::size_t kReceiveBuffer = 1024 * 1024;
// Why an open gave up reading back the part its file holds.
inline constexpr std::string_view kReadBackStopped = "the reading back of the part was stopped";

// The write buffers of one transfer that holds a lane: two of
// kReceiveBuffer, one filling while the other is written.
std::shared_ptr<FileBuffers> make_receive_buffers();

class IncomingFile {
 public:
  // Opens the partial file of file `idx` in the resume folder `folder` for
  // the data of a file of `size` bytes from `offset`: what lies beyond the
  // offset is dropped, and the bytes before it (those an earlier attempt
  // received) are read back into the digest on the pool ("partial file is
  // shorter than expected" when they are not all there). The reading back
  // stops between two reads once `stop` fires, with the error
  // kReadBackStopped: it touches the partial file no more, and the open
  // waits for nothing else. `buffers`: the transfer's write buffers
  // (make_receive_buffers()), or null.
  static asio::awaitable<Result<std::unique_ptr<IncomingFile>>> open(
      const platform::OpenFolder& folder, std::uint32_t idx, std::uint64_t offset,
      std::uint64_t size, std::shared_ptr<FileBuffers> buffers, CancellationToken stop);

  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  std::uint32_t idx() const { return idx_; }
  // The bytes still to come.
  std::uint64_t missing() const { return size_ - held_; }

  // Takes the next piece of data. REQUIRES: chunk.size() <= missing(), and
  // at most kReceiveBuffer.
  asio::awaitable<Status> write(Bytes chunk);
  // Whether write() of `n` bytes may wait for the pool: without the write
  // buffers always; with them only when the filling buffer has no room for
  // them, and goes to the pool while the next one is taken once it is free
  // (once a buffer's worth of data).
  bool write_may_wait(std::size_t n) { return !writer_ || writer_->room().size() < n; }

  // For the file's end: waits for the writes in flight. The file, and the
  // bytes still held in memory (rest()), then go to finish_file
  // (sync_batches.h), which the file is handed to.
  asio::awaitable<Status> settle();
  Bytes rest();
  std::shared_ptr<HashedFile> file() const { return file_; }

  // Writes out every byte held in memory, so that the partial file keeps
  // all that arrived for a resume.
  asio::awaitable<Status> write_out();

 private:
  IncomingFile(std::shared_ptr<HashedFile> file, std::uint32_t idx, std::uint64_t offset,
               std::uint64_t size, std::shared_ptr<FileBuffers> buffers);

  std::shared_ptr<HashedFile> file_;
  std::optional<FileWriter> writer_;  // with buffers
  std::uint32_t idx_;
  std::uint64_t size_;
  std::uint64_t held_;  // bytes received, the resumed prefix included
};

// For tests only: `hook` is called on the blocking pool before each read
// of a part that IncomingFile::open reads back (nothing: no hook from now
// on), so that a test can hold the reading back as long as it likes. An
// open already under way keeps the hook it started with.
void set_part_read_hook(std::function<void()> hook);

}  // namespace wf
