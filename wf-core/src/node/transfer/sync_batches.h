// The last step of a received file before its move: its last bytes
// written, the file synced to the disk itself and closed, and its digest
// finished. Small files received one after another are finished together
// on the blocking pool, in batches, while the next files arrive.
//
// A file whose last bytes are at most kFinishingRest is finished in a batch
// with the files received whole before and after it, so that a tree of
// small files is paced neither by one trip to the pool per file nor by one
// sync per file. Where the file system that holds the partial files can be
// synced whole (Linux's syncfs), one sync covers a batch of many files for
// the cost of one; elsewhere each file is synced on its own, many batches
// of one at once. A file stays open until its batch's job runs: a batch is
// small enough for the descriptors it holds. None of a batch's files counts
// as synced unless the sync that covers them succeeded.
//
// One SyncBatches serves one transfer's task; the batches' jobs own what
// they use, so that the task may end while one runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/blocking_pool.h"
#include "platform/files.h"
#include "transfer/hashed_file.h"
#include "util/result.h"

namespace wf {

// The most last bytes of a file finished in a batch.
inline constexpr std::size_t kFinishingRest = 64 * 1024;

// A partial file received whole, written, synced and closed: the digest of
// all it holds, and its inode for the note of its move.
struct FinishedFile {
  std::string sha256;
  std::uint64_t inode = 0;
};

// Writes `rest` (hashed) to `file`, syncs it to the disk itself unless
// `sync` is false (a sync of its whole file system covers it then), and
// closes it.
Result<FinishedFile> finish_file(HashedFile& file, Bytes rest, bool sync);

// A file of a batch once its job has run: its index, the digest the sender
// gave, and its finish.
struct SyncedFile {
  std::uint32_t idx;
  std::string sha256;
  Result<FinishedFile> finished;
};

class SyncBatches {
 public:
  // `resume_folder` holds the partial files; it stays open while this
  // lives.
  explicit SyncBatches(const platform::OpenFolder& resume_folder);
  SyncBatches(const SyncBatches&) = delete;
  SyncBatches& operator=(const SyncBatches&) = delete;
  ~SyncBatches();

  // Collects file `idx`, received whole with every byte but `rest` written
  // and `sha256` the digest the sender gave, for the next batch.
  // REQUIRES: rest.size() <= kFinishingRest.
  void add(std::uint32_t idx, std::string sha256, std::shared_ptr<HashedFile> file, Bytes rest);
  // Whether the files collected make a batch.
  bool batch_full() const;
  // Whether the oldest batch must be settled before another starts.
  bool must_settle() const { return in_flight_.size() >= batching_.in_flight; }
  // Hands the files collected to the pool as one batch; nothing when there
  // are none. REQUIRES: !must_settle().
  asio::awaitable<void> start_batch();

  bool in_flight() const { return !in_flight_.empty(); }
  // Waits for the oldest batch in flight to end: the finish of each of its
  // files in order, up to the first that failed (those after it are left
  // as they were); the error when its sync failed or the pool stopped.
  // REQUIRES: in_flight().
  asio::awaitable<Result<std::vector<SyncedFile>>> settle_oldest();

  // Lets go of every file collected or in flight, for a transfer that
  // ends: waits until the job of each batch in flight has ended, and drops
  // what it did (none of its files is saved). Once it returns, nothing of
  // these files is written any more.
  asio::awaitable<void> let_go();

  // Files collected or in flight: received whole, not yet settled.
  std::size_t unsettled() const { return unsettled_; }
  // Whether file `idx` is among them.
  bool holds(std::uint32_t idx) const;

 private:
  struct Batching {
    std::size_t files;      // files in one batch
    std::size_t in_flight;  // batches at once
    bool whole_file_system;
  };
  // A file collected for the next batch: its index, the digest the sender
  // gave, the file and its last bytes.
  struct Unsynced {
    std::uint32_t idx;
    std::string sha256;
    std::shared_ptr<HashedFile> file;
    std::vector<std::uint8_t> rest;
  };
  // What the job of one batch did: each file's finish in order, up to the
  // first that failed, and the sync of the whole file system when it
  // covers the batch.
  struct Finished {
    std::vector<Result<FinishedFile>> files;
    Status synced;
  };
  // A batch on the pool: its files' indices and digests, in order, and the
  // result of its job.
  struct InFlight {
    std::vector<std::pair<std::uint32_t, std::string>> files;
    BlockingJob<Finished> result;
  };

  static Batching batching();
  // The folder a sync of the whole file system goes through, shared with
  // the jobs that sync: its own descriptor, so that a transfer that ends
  // while one runs leaves it a valid one. Made at the first batch.
  std::shared_ptr<platform::OpenFolder> sync_folder();

  const platform::OpenFolder& resume_folder_;
  const Batching batching_ = batching();
  std::vector<Unsynced> collected_;
  std::size_t collected_bytes_ = 0;  // the last bytes they hold
  std::deque<InFlight> in_flight_;   // oldest first
  std::size_t unsettled_ = 0;
  std::shared_ptr<platform::OpenFolder> sync_folder_;
};

}  // namespace wf
