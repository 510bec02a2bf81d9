// Streams bytes into a HashedFile through a ring of FileBuffers, written
// behind the task on the blocking pool: the receiving side of a transfer
// and the browser upload write their files through it.
//
// The task fills one buffer (reserve(), room() and took(), or append()).
// A buffer that lacks the room asked for goes to a queue, and one job on
// the pool writes the queued buffers to the file in their order for as long
// as there are any, so that a steady stream costs a trip to the pool per
// burst, not per buffer. With the digest, a second job feeds the same
// buffers to the file's digest in the same order meanwhile, on another
// thread, so the disk and the digest do not add up. The task waits only
// when every buffer is handed over and not yet written (and hashed).
//
// After a failed write the buffers queued behind it are dropped unwritten;
// the failure is given by the next call that hands over or waits for a
// buffer. A pool that stops before a job runs counts as a failed write
// ("the blocking pool stopped").
//
// The writer may go while its jobs run: they hold the file and the buffers
// (both shared), end with their queue, and are left behind (a write that
// never returns takes no thread from others). One task drives a writer.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "async/blocking_pool.h"
#include "async/semaphore.h"
#include "transfer/hashed_file.h"
#include "util/result.h"

namespace wf {

class FileWriter {
 public:
  // Whether the bytes written are fed to the file's digest.
  enum class Digest { Skip, Feed };

  // Uses every buffer of `buffers`, which nothing else uses meanwhile.
  FileWriter(std::shared_ptr<HashedFile> file, std::shared_ptr<FileBuffers> buffers, Digest digest);
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();

  // Takes the first buffer. REQUIRES: called once, before the calls below.
  asio::awaitable<void> start();

  // Makes sure the filling buffer has room for `n` bytes: when it has less,
  // it goes to the pool and the next one is taken, once it is free. The
  // first failure so far, if any. REQUIRES: 0 < n <= the buffers' size.
  asio::awaitable<Status> reserve(std::size_t n);
  // The free part of the filling buffer.
  std::span<std::uint8_t> room();
  // Counts `n` bytes put into room().
  void took(std::size_t n) { fill_ += n; }
  // Copies `data` in: kept in one buffer when it fits in one (see
  // reserve()), else spread over whole buffers.
  asio::awaitable<Status> append(Bytes data);

  // What the filling buffer holds.
  Bytes buffered();

  // Waits until every buffer handed over has been written (or dropped
  // after a failure), and gives the first failure, if any. The filling
  // buffer is left as it is: buffered() still shows it, and the writer
  // takes no more bytes.
  asio::awaitable<Status> settle();
  // Hands the filling buffer over and settles.
  asio::awaitable<Status> flush();

 private:
  struct Shared;

  // Queues the filling buffer, with what it holds, and starts the jobs
  // that are not running; the first failure so far, if any.
  asio::awaitable<Status> hand_over();
  Status failure_so_far() const;

  std::shared_ptr<Shared> shared_;
  Semaphore free_;
  std::optional<SemaphorePermit> held_;  // for the filling buffer
  std::size_t current_ = 0;              // the filling buffer
  std::size_t fill_ = 0;                 // bytes in it
  // The jobs started last, for as long as someone waits for what they do.
  std::optional<BlockingJob<bool>> writing_;
  std::optional<BlockingJob<bool>> hashing_;
};

}  // namespace wf
