/*
 * Wraps a descriptor and a running SHA-256 whose steps are separate: read() and write() leave the
 * digest alone, and only hash() and hash_prefix() feed it. Opening another file does not reset the
 * digest; taking it with digest() does. System call failures come back as errors made from errno.
 */
#include "transfer/hashed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "platform/files.h"
#include "store/atomic_file.h"
#include "store/ids_and_text.h"

namespace wf {

Error file_ended_early() { return Error("the file ended early", ErrorKind::UnexpectedEof); }

// Makes only empty slots. Their number never changes, so a pointer from get() stays valid for as
// long as the set lives.
FileBuffers::FileBuffers(std::size_t count, std::size_t size) : size_(size), data_(count) {}

std::uint8_t* FileBuffers::get(std::size_t i) {
  std::unique_ptr<std::uint8_t[]>& buffer = data_[i];
  if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
  return buffer.get();
}

// The descriptor held before is replaced only once the new open succeeded; a failure leaves it in
// place.
Status HashedFile::open(const std::string& path, int flags) {
  WF_TRY_ASSIGN(const int fd, open_file(path, flags));
  fd_.reset(fd);
  return Status();
}

Status HashedFile::open_to_read(const std::string& path) {
  WF_TRY_ASSIGN(const int fd, open_file(path, O_RDONLY | O_NONBLOCK));
  // Owns the descriptor until every check has passed, so each early return closes it and leaves
  // fd_ as it was.
  platform::UniqueFd opened(fd);
  struct stat st {};
  // Examines the opened descriptor, not the path, so a file swapped in afterwards cannot pass for
  // the one checked.
  if (::fstat(fd, &st) != 0) return Error::last_os_error();
  if (!S_ISREG(st.st_mode)) return Error("not a regular file", ErrorKind::InvalidInput);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Error::last_os_error();
  fd_ = std::move(opened);
  return Status();
}

Result<std::size_t> HashedFile::read(std::span<std::uint8_t> into) {
  const ssize_t n =
      platform::retry_on_eintr([&] { return ::read(fd_.get(), into.data(), into.size()); });
  if (n < 0) return Error::last_os_error();
  return static_cast<std::size_t>(n);
}

Status HashedFile::read_exactly(std::span<std::uint8_t> into) {
  // One read may give less than asked: for 10 bytes, 4 and then 6. As `into` is not empty here, 0
  // can only mean the end of the file. An empty `into` succeeds without reading.
  while (!into.empty()) {
    WF_TRY_ASSIGN(const std::size_t n, read(into));
    if (n == 0) return file_ended_early();
    into = into.subspan(n);
  }
  return Status();
}

Status HashedFile::write(Bytes data) {
  return write_all(fd_.get(),
                   std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<std::uint64_t> HashedFile::hash_prefix(std::uint64_t length, std::span<std::uint8_t> scratch,
                                              FunctionRef<bool()> go_on) {
  std::uint64_t at = 0;
  while (at < length && go_on()) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - at, scratch.size()));
    // Reads at an explicit offset, which leaves the file's position alone. With `length` 10 and a
    // scratch of 4 the pieces are 4, 4 and 2 bytes. After an error the pieces before it are
    // already in the digest, so that digest no longer stands for a known prefix.
    const ssize_t n = platform::retry_on_eintr(
        [&] { return ::pread(fd_.get(), scratch.data(), want, static_cast<off_t>(at)); });
    if (n < 0) return Error::last_os_error();
    if (n == 0) break;
    hash(Bytes(scratch.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  return at;
}

Status HashedFile::sync() { return platform::full_sync(fd_.get()); }

Result<std::uint64_t> HashedFile::inode() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return Error::last_os_error();
  return static_cast<std::uint64_t>(st.st_ino);
}

std::string HashedFile::digest() { return hex_encode(digest_.finish()); }

}  // namespace wf
