// A file that a transfer streams through the blocking pool, with the SHA-256
// of the bytes that pass, and the buffers those bytes pass through. The
// sending side reads files through it, the receiving side and the browser
// upload write them (file_writer.h).
//
// The disk and the digest stay off the task that serves the connection:
// the task hands a HashedFile to jobs on the blocking pool, which read,
// write or hash it while the task goes on with the network. A HashedFile is
// shared (std::shared_ptr) with those jobs, and so are the FileBuffers
// they use, so that a task that ends while a job runs leaves the job
// everything it uses; the file is closed when the last of them lets go.
//
// Neither class is safe for concurrent use on its own: the task and its
// jobs take turns, each job working on the file, the digest or a buffer
// that nothing else touches meanwhile (reading or writing the file on one
// thread while the digest is fed on another is fine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "secure/crypto.h"
#include "secure/sha256.h"
#include "util/function_ref.h"
#include "util/result.h"

namespace wf {

// A fixed number of buffers of one size. Each is made at its first use and
// left uninitialised: a tree of small files touches only the pages its
// files fill, and a buffer never used costs nothing.
class FileBuffers {
 public:
  FileBuffers(std::size_t count, std::size_t size);
  FileBuffers(const FileBuffers&) = delete;
  FileBuffers& operator=(const FileBuffers&) = delete;

  std::size_t count() const { return data_.size(); }
  std::size_t size() const { return size_; }
  // Buffer `i`, made now when it is its first use. Made only by the task
  // that owns the set; a job is handed buffers already made.
  // REQUIRES: i < count().
  std::uint8_t* get(std::size_t i);

 private:
  std::size_t size_;
  std::vector<std::unique_ptr<std::uint8_t[]>> data_;
};

// A file that holds fewer bytes than its reader was told it does: "the
// file ended early", kind UnexpectedEof.
Error file_ended_early();

class HashedFile {
 public:
  // Takes the descriptor (none: open() gives one later).
  explicit HashedFile(platform::UniqueFd fd = {}) : fd_(std::move(fd)) {}
  HashedFile(const HashedFile&) = delete;
  HashedFile& operator=(const HashedFile&) = delete;

  // Opens `path` with `flags` in the place of the descriptor held.
  Status open(const std::string& path, int flags);
  // Opens `path` for reading a file that is sent, which must be a regular
  // file: "not a regular file" otherwise. A FIFO or a device put in the
  // place of a scanned file cannot hold the open (it is opened without
  // waiting, then examined); the descriptor then reads as usual.
  Status open_to_read(const std::string& path);
  int fd() const { return fd_.get(); }

  // Reads up to into.size() bytes at the file's position: how many, 0 at
  // its end.
  Result<std::size_t> read(std::span<std::uint8_t> into);
  // Fills `into` from the file's position; "the file ended early" (kind
  // UnexpectedEof) when it ends first.
  Status read_exactly(std::span<std::uint8_t> into);
  // Writes all of `data` at the file's position.
  Status write(Bytes data);
  // Feeds `data` to the digest.
  void hash(Bytes data) { digest_.update(data); }
  // hash() and write() in one.
  Status hash_and_write(Bytes data) {
    hash(data);
    return write(data);
  }

  // Feeds the file's first `length` bytes (those an earlier attempt moved)
  // to the digest, reading them into `scratch` piece by piece; the file's
  // position stays where it is. `go_on` is asked before each read: once it
  // says no, nothing more is read. Gives how many it fed: fewer than
  // `length` when the file ends first or `go_on` said no. REQUIRES:
  // scratch is not empty.
  Result<std::uint64_t> hash_prefix(std::uint64_t length, std::span<std::uint8_t> scratch,
                                    FunctionRef<bool()> go_on);

  // Syncs the file to the disk itself (platform::full_sync).
  Status sync();
  // The file's inode number.
  Result<std::uint64_t> inode() const;
  // Closes the file; the digest stays.
  void close() { fd_.reset(); }

  // The digest of everything hashed so far, as 64 lower-case hex
  // characters; the digest starts afresh after it.
  std::string digest();

 private:
  platform::UniqueFd fd_;
  Sha256 digest_;
};

}  // namespace wf
