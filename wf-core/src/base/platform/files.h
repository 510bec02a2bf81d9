// File-system calls whose safe form differs between Linux and macOS, or
// that the transfer code needs in one exact form: the free space of a
// volume, opening without following a link, folders reached beneath an
// open folder without following a link at any step, a sync that reaches
// the disk, and a move into place that never replaces a file.
//
// Stateless but for the sync stand-in below; safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"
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

// The same for `name` (one component) inside the open folder `dir`.
Result<int> open_no_follow_at(int dir, const std::string& name, int flags, mode_t mode = 0);

// A folder held by its descriptor: what is done through it happens in that
// folder, whatever is renamed or linked on the way to it meanwhile. It
// keeps the path it was reached by, for messages only. Move-only; closes
// the descriptor when it goes.
class OpenFolder {
 public:
  OpenFolder() = default;
  OpenFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  bool is_open() const { return fd_.is_open(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

// Opens the folder at `path`; links on the way are followed (a folder the
// user chose may be reached through them).
Result<OpenFolder> open_folder(const std::string& path);

// Opens the folder `rel` beneath `base`, one name at a time with
// O_NOFOLLOW | O_DIRECTORY, so that nothing outside `base` is reached
// through a symbolic link planted at any step: a link fails with the
// message "{path} is a symbolic link", anything else that is not a folder
// with "{path} is not a folder" (the cause is the system's error). `rel` is
// names joined by "/"; empty names are skipped, "." and ".." fail (EINVAL);
// an empty `rel` opens `base` again. With `create`, a missing folder is
// made with that mode (before the umask) and entered; an existing folder is
// entered as it is.
Result<OpenFolder> open_folder_beneath(const OpenFolder& base, std::string_view rel,
                                       std::optional<mode_t> create = std::nullopt);

// The names in the open folder, "." and ".." left out, in no particular
// order.
Result<std::vector<std::string>> list_folder(const OpenFolder& folder);

// Removes `name` inside the open folder `dir` without following any link:
// a folder goes with everything in it, a link or any other entry goes
// itself. A missing entry is no error.
Status remove_tree_at(int dir, const std::string& name);

// Flushes the file's data and metadata to the storage device itself: fsync
// on Linux; F_FULLFSYNC on macOS, where fsync only reaches the drive's cache
// (fsync when the file system refuses F_FULLFSYNC).
Status full_sync(int fd);

// Whether sync_file_system() is available here (Linux's syncfs).
bool can_sync_file_system();

// Flushes the data and metadata of every file on the file system that
// holds `fd` (a folder, say) to the storage device, and fails when writing
// any of it back has failed since `fd` was opened: syncfs on Linux. One
// call costs about what one full_sync costs, however many files it covers.
// REQUIRES: can_sync_file_system().
Status sync_file_system(int fd);

// Puts `stand_in` in the place of the system calls of full_sync and
// sync_file_system until it is called again with nothing. For tests only:
// they see when data is flushed, and make the flush fail. Other threads may
// sync meanwhile (a node saving its state): the stand-in is called from
// any of them, and the call that replaces it returns once every call of
// the one it replaces has returned, so that what that one refers to may go
// then. REQUIRES: not called from within a stand-in.
void replace_full_sync(std::function<Status(int fd)> stand_in);

// Renames `from` to `to` only when `to` does not exist, atomically (EEXIST
// otherwise): renameat2 with RENAME_NOREPLACE on Linux, renamex_np with
// RENAME_EXCL on macOS. Where the file system has no such rename, a hard
// link and the removal of `from` do the same for files.
Status rename_no_replace(const std::string& from, const std::string& to);
// The same for names relative to open folders (AT_FDCWD for the current
// one): `to` is replaced by nothing, a link planted there included.
Status rename_no_replace_at(int from_dir, const std::string& from, int to_dir,
                            const std::string& to);

}  // namespace wf::platform
