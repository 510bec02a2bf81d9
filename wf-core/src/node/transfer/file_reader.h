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
// part is read; the part then passes through the same two buffers, chunk
// by chunk, each read while the one before is hashed, and the data follows
// on from it.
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

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "async/blocking_pool.h"
#include "async/cancellation_token.h"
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
  // only opens the file and gives an empty chunk: the chunks that follow
  // are the part's first (reading_back()). Nothing when the token fired or
  // the pool stopped first. REQUIRES: called once, first.
  asio::awaitable<std::optional<Result<Bytes>>> open(const std::string& path, std::uint64_t offset,
                                                     std::uint64_t length);

  // Starts, on the pool, the digest of the chunk last given and the read of
  // the next one; the chunk last given stays valid until next().
  asio::awaitable<void> read_ahead();
  // Waits for what read_ahead() started: the next chunk of the part or of
  // the data, empty once all `length` bytes of the data have been given;
  // nothing when the token fired or the pool stopped first.
  asio::awaitable<std::optional<Result<Bytes>>> next();

  // Whether the part is still being read back: the chunk last given is of
  // the part (it goes to the digest, not to the receiver), or none has
  // been given yet of a part still to read.
  bool reading_back() const { return part_left_ > 0 || chunk_in_part_; }

  // The digest of the whole file, as 64 lower-case hex characters, once
  // next() has given the empty chunk (or open() did).
  std::string digest() { return file_->digest(); }

 private:
  const std::shared_ptr<HashedFile> file_ = std::make_shared<HashedFile>();
  const std::shared_ptr<FileBuffers> buffers_;
  const CancellationToken token_;
  std::uint64_t part_left_ = 0;  // bytes of the part not read yet
  std::uint64_t left_ = 0;       // bytes of the data not read yet
  std::size_t current_ = 0;      // the buffer of the chunk last given
  Bytes chunk_;                  // the chunk last given
  bool chunk_hashed_ = false;
  bool chunk_in_part_ = false;
  bool reading_part_ = false;  // the read in flight is of the part
  std::optional<BlockingJob<bool>> hashing_;
  std::optional<BlockingJob<Result<std::size_t>>> reading_;
};

// For tests only: `hook` is called on the blocking pool before each read
// of a part that a reader reads back (nothing: no hook from now on), so
// that a test can hold the reading back as long as it likes. A read
// already under way keeps the hook it started with.
void set_read_back_hook(std::function<void()> hook);

}  // namespace wf
