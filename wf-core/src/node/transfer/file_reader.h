// Reads a file ahead of the task on the blocking pool, chunk by chunk,
// with its SHA-256: the sending side of a transfer reads its files through
// it. The counterpart of FileWriter.
//
// Two buffers take turns: while the task sends one chunk, the pool hashes
// it on one thread and reads the next into the other buffer on another,
// so that a transfer is not bounded by the sum of the disk, the digest and
// the network on one core. The open and the first chunk take one trip to
// the pool, and a file of one chunk is hashed in that same trip.
//
// A resumed file starts with its part, the bytes the receiver already
// holds: they go to the digest only. Its open takes a trip of its own, so
// that the sender can tell the receiver where the file starts before the
// part is read. The part is then read back in one more trip, one chunk
// after the other on one thread (a chunk read is still in that core's cache
// when it is hashed, and there is no trip to the pool per chunk), and the
// task learns of each chunk as it is done, while the reading goes on; the
// data follows on from it, through the two buffers as above.
//
// Failures are the system's errors, "not a regular file" for a file that
// is no longer one (HashedFile::open_to_read), and the error "the file
// ended early" of kind UnexpectedEof when the file holds fewer bytes than
// asked for (it changed since they were counted).
//
// The reader may go while its jobs run: they hold the file and the buffers
// (both shared). So the reader's waits for the pool end at once when its
// token fires: a read that never returns (a file on a mount that hangs)
// then holds nothing of its transfer, and its job is left behind. One task
// drives a reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "async/blocking_pool.h"
#include "async/cancellation_token.h"
#include "async/queue.h"
#include "transfer/hashed_file.h"
#include "util/result.h"

namespace wf {

class FileReader {
 public:
  // Uses the first two buffers of `buffers`, which nothing else uses
  // meanwhile; its waits end when `token` fires.
  FileReader(std::shared_ptr<FileBuffers> buffers, CancellationToken token);
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Opens `path` to give the `length` bytes after its first `offset` (the
  // part the receiver holds already, which only goes to the digest).
  // Without a part it also reads the first chunk of the data, in the same
  // trip to the pool, and gives it (empty when `length` is 0); with one it
  // only opens the file and gives an empty chunk, and read_back() then
  // reads the part. Nothing when the token fired or the pool stopped
  // first. REQUIRES: called once, first.
  asio::awaitable<std::optional<Result<Bytes>>> open(const std::string& path, std::uint64_t offset,
                                                     std::uint64_t length);

  // Whether there is a part still to read back: until read_back() has
  // given false.
  bool reading_back() const { return part_ > 0 && !part_read_; }
  // Reads the part back into the digest: the first call starts the reading
  // on the pool. Waits until one more chunk of it (a whole buffer, or what
  // is left of the part) has been read: true; so the part takes as many
  // chunks as it holds buffers, rounded up, however the system's reads
  // come. Or waits until all of it has been read: false, and the data's chunks
  // follow through read_ahead() and next(), the first of them from an
  // empty chunk. Nothing when the token fired or the pool stopped first.
  // REQUIRES: reading_back().
  asio::awaitable<std::optional<Result<bool>>> read_back();

  // Starts, on the pool, the digest of the chunk last given and the read of
  // the next one; the chunk last given stays valid until next().
  asio::awaitable<void> read_ahead();
  // Waits for what read_ahead() started: the next chunk, empty once all
  // `length` bytes have been given; nothing when the token fired or the
  // pool stopped first.
  asio::awaitable<std::optional<Result<Bytes>>> next();

  // The digest of the whole file, as 64 lower-case hex characters, once
  // next() has given the empty chunk (or open() did).
  std::string digest() { return file_->digest(); }

 private:
  const std::shared_ptr<HashedFile> file_ = std::make_shared<HashedFile>();
  const std::shared_ptr<FileBuffers> buffers_;
  const CancellationToken token_;
  std::uint64_t part_ = 0;  // the bytes before the data
  bool part_read_ = false;
  std::uint64_t left_ = 0;   // bytes of the data not read yet
  std::size_t current_ = 0;  // the buffer of the chunk last given
  Bytes chunk_;              // the chunk last given
  bool chunk_hashed_ = false;
  std::optional<BlockingJob<bool>> hashing_;
  std::optional<BlockingJob<Result<std::size_t>>> reading_;
  // The reading back of the part, and the size of each chunk it has read.
  std::optional<BlockingJob<Status>> reading_back_;
  std::optional<QueueReceiver<std::uint64_t>> read_back_;
  // Set when the reader goes or its token fires: a reading back left
  // behind stops at its next chunk.
  const std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

// For tests only: `hook` is called on the blocking pool before each read
// of a part that a reader reads back (nothing: no hook from now on), so
// that a test can hold the reading back as long as it likes. A read
// already under way keeps the hook it started with.
void set_read_back_hook(std::function<void()> hook);

}  // namespace wf
