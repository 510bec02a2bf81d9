/*
 * Finishes received files off the transfer's task, many at a time. add() gathers files, and
 * start_batch() moves them into one job on the blocking pool, keeping their indices and digests in
 * in_flight_. settle_oldest() later pairs the job's results with that list by position, oldest
 * batch first. A caller checks must_settle() before each start_batch(), which does not check it
 * itself.
 */
#include "transfer/sync_batches.h"

#include <fcntl.h>

#include <algorithm>

#include "async/blocking_pool.h"

namespace wf {

namespace {

// The last bytes a batch holds in memory at most.
constexpr std::size_t kBatchRestBytes = 4 * 1024 * 1024;

}  // namespace

// The inode is read while the file is still open, and the digest is taken last, once `rest` has
// been hashed too.
Result<FinishedFile> finish_file(HashedFile& file, Bytes rest, bool sync) {
  WF_TRY(file.hash_and_write(rest));
  if (sync) WF_TRY(file.sync());
  WF_TRY_ASSIGN(const std::uint64_t inode, file.inode());
  file.close();
  return FinishedFile{file.digest(), inode};
}

SyncBatches::SyncBatches(const platform::OpenFolder& resume_folder)
    : resume_folder_(resume_folder) {}

SyncBatches::~SyncBatches() = default;

SyncBatches::Batching SyncBatches::batching() {
  if (platform::can_sync_file_system()) return {64, 4, true};
  return {1, 32, false};
}

void SyncBatches::add(std::uint32_t idx, std::string sha256, std::shared_ptr<HashedFile> file,
                      Bytes rest) {
  collected_bytes_ += rest.size();
  collected_.push_back(
      Unsynced{idx, std::move(sha256), std::move(file), {rest.begin(), rest.end()}});
  ++unsettled_;
}

bool SyncBatches::batch_full() const {
  // With whole-file-system batches both limits meet: 64 files of 64 KiB each are exactly 4 MiB.
  return collected_.size() >= batching_.files || collected_bytes_ >= kBatchRestBytes;
}

std::shared_ptr<platform::OpenFolder> SyncBatches::sync_folder() {
  if (!sync_folder_) {
    const int fd = ::fcntl(resume_folder_.fd(), F_DUPFD_CLOEXEC, 0);
    sync_folder_ = std::make_shared<platform::OpenFolder>(fd, resume_folder_.path());
  }
  return sync_folder_;
}

asio::awaitable<void> SyncBatches::start_batch() {
  if (collected_.empty()) co_return;
  std::vector<std::pair<std::uint32_t, std::string>> files;
  // Copied before the move below empties collected_; settle_oldest() and holds() need them while
  // the job runs.
  for (const Unsynced& u : collected_) files.emplace_back(u.idx, u.sha256);
  auto job = [batch = std::make_shared<std::vector<Unsynced>>(std::move(collected_)),
              folder = sync_folder(), whole = batching_.whole_file_system] {
    Finished out;
    for (Unsynced& u : *batch) {
      out.files.push_back(finish_file(*u.file, Bytes(u.rest.data(), u.rest.size()), !whole));
      u.file.reset();
      // The failed result stays as the last entry, so out.files may be shorter than the batch.
      if (!out.files.back()) break;
    }
    // A failed first file is the only entry, so nothing was finished that a sync could cover.
    if (whole && !out.files.empty() && out.files.front()) {
      out.synced = platform::sync_file_system(folder->fd());
    }
    return out;
  };
  collected_.clear();
  collected_bytes_ = 0;
  // Awaited into a local: g++ 12 destroys a temporary twice when a
  // co_await sits inside a call's arguments.
  BlockingJob<Finished> started = co_await start_blocking(std::move(job));
  in_flight_.push_back(InFlight{std::move(files), std::move(started)});
}

asio::awaitable<Result<std::vector<SyncedFile>>> SyncBatches::settle_oldest() {
  InFlight oldest = std::move(in_flight_.front());
  in_flight_.pop_front();
  // The whole batch stops counting, even files its job never reached after a failure.
  unsettled_ -= oldest.files.size();
  std::optional<Finished> finished = co_await job_result(oldest.result);
  if (!finished) co_return Error("the blocking pool stopped");
  if (!finished->synced) co_return std::move(finished->synced).error();
  std::vector<SyncedFile> out;
  // Bounded by the results, not the batch: if the third of five files failed, three entries come
  // back, the last holding the error.
  for (std::size_t i = 0; i < finished->files.size(); ++i) {
    auto& [idx, sha256] = oldest.files[i];
    out.push_back(SyncedFile{idx, std::move(sha256), std::move(finished->files[i])});
  }
  co_return out;
}

asio::awaitable<void> SyncBatches::let_go() {
  collected_.clear();
  collected_bytes_ = 0;
  while (!in_flight_.empty()) {
    InFlight oldest = std::move(in_flight_.front());
    in_flight_.pop_front();
    (void)co_await job_result(oldest.result);
  }
  unsettled_ = 0;
}

bool SyncBatches::holds(std::uint32_t idx) const {
  const auto same = [&](const auto& f) { return f.first == idx; };
  return std::any_of(collected_.begin(), collected_.end(),
                     [&](const Unsynced& u) { return u.idx == idx; }) ||
         std::any_of(in_flight_.begin(), in_flight_.end(), [&](const InFlight& b) {
           return std::any_of(b.files.begin(), b.files.end(), same);
         });
}

}  // namespace wf
