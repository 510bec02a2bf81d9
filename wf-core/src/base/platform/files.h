// File-system calls whose safe form differs between Linux and macOS, or
// that the transfer code needs in one exact form: the free space of a
// volume, opening without following a link, a sync that reaches the disk,
// and a move into place that never replaces a file.
//
// Stateless but for the sync stand-in below; safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace wf::platform {

// The free bytes of the volume that holds `path`, for unprivileged users:
// statvfs's f_frsize times f_bavail, saturating at 2^64 - 1. A path holding
// a NUL byte fails with EINVAL without a system call; a failing statvfs
// gives its errno.
Result<std::uint64_t> free_disk_space(std::string_view path);

// `block_size` times `blocks`, or 2^64 - 1 when that does not fit.
std::uint64_t saturating_bytes(std::uint64_t block_size, std::uint64_t blocks);

// Opens `path` close-on-exec with `flags` (and `mode` when it creates the
// file) but fails with ELOOP when its last component is a symbolic link, so
// a link planted where a received file goes cannot redirect the write.
Result<int> open_no_follow(const std::string& path, int flags, mode_t mode = 0);

// Flushes the file's data and metadata to the storage device itself: fsync
// on Linux; F_FULLFSYNC on macOS, where fsync only reaches the drive's cache
// (fsync when the file system refuses F_FULLFSYNC).
Status full_sync(int fd);

// Puts `stand_in` in the place of full_sync's system calls until it is
// called again with nothing. For tests only (no other thread may sync
// meanwhile): they see when data is flushed, and make the flush fail.
void replace_full_sync(std::function<Status(int fd)> stand_in);

// Renames `from` to `to` only when `to` does not exist, atomically (EEXIST
// otherwise): renameat2 with RENAME_NOREPLACE on Linux, renamex_np with
// RENAME_EXCL on macOS. Where the file system has no such rename, a hard
// link and the removal of `from` do the same for files.
Status rename_no_replace(const std::string& from, const std::string& to);

}  // namespace wf::platform
