// Files of the data folder are replaced atomically: written beside the
// target under a temporary name, flushed to disk, then renamed over it, so a
// crash leaves either the old file or the new one, never a mix. A target
// that is a symbolic link is saved in the file it leads to; the link itself
// is never replaced.
//
// Files are private to the user (mode 0600 unless told otherwise) and the
// mode is set when the temporary file is created, before any byte is written.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace wf {

// Where the extension of the last name in `path` begins (at its dot), or
// npos when the name has none; a name's leading dot starts no extension.
std::size_t extension_dot(std::string_view path);

// The temporary name used for `target` by this process: the target's
// extension replaced by "tmp-" and the process id (config.json ->
// config.tmp-4711), or ".tmp-<pid>" appended to a name without one.
std::string temp_path_for(std::string_view target);

// Whether `name` (a name without a folder) is the temporary name that
// temp_path_for() gives the file named `target_name` in some process:
// "config.tmp-4711" for "config.json".
bool is_temp_name_for(std::string_view name, std::string_view target_name);

// The file that a save of `path` replaces. A symbolic link there (a file
// kept on another disk) is never replaced by a file: the save lands in the
// file it leads to, every link on the way followed, and the link stays.
// Anything else, or nothing, at `path` is replaced itself.
// Errors: a link that leads nowhere (a disk that is not mounted): "{path}:
// it is a symbolic link to {destination}, which does not exist" (kind
// NotFound); a link that cannot be followed (a loop): the system's error
// after "{path}".
Result<std::string> file_behind(const std::string& path);

// Why `path`, which did not open for want of a file (`cannot_open`, of
// kind NotFound), is not simply missing; nothing when no entry at all has
// that name. A symbolic link to nothing (a file on a disk that is not
// mounted) gives "it is a symbolic link to {destination}, which does not
// exist" (kind NotFound); any other entry gives `cannot_open`; a name that
// cannot be looked at gives the system's error.
std::optional<Error> not_missing(const std::string& path, const Error& cannot_open);

// Writes `contents` to a temporary file (created or truncated with
// `mode`), flushes it to disk and renames it over the file that
// file_behind(target) names. The temporary file is `temp_path` when that
// file is `target` itself, else temp_path_for() of the file a link leads
// to, so that it lies beside the file it replaces. On failure the
// temporary file is removed and the error is file_behind()'s or the
// system's.
Status write_file_atomically(const std::string& target, const std::string& temp_path,
                             std::string_view contents, mode_t mode = 0600);
// Same, with temp_path_for(target).
Status write_file_atomically(const std::string& target, std::string_view contents,
                             mode_t mode = 0600);

// Creates `path` (open flags O_WRONLY | O_CREAT | `flags`) with `mode`,
// sets exactly that mode, writes `contents` and flushes it to disk. A file
// this call opened is removed again when a later step fails; one it could
// not open is left alone.
Status write_synced_file(const std::string& path, int flags, std::string_view contents,
                         mode_t mode);

// Opens `path` close-on-exec with `flags` (and `mode` when it creates the
// file), repeating an open interrupted by a signal.
Result<int> open_file(const std::string& path, int flags, mode_t mode = 0);

// Writes all of `data` to `fd`: a short write goes on with the rest, an
// interrupted one is repeated, and one that takes no byte fails with kind
// WriteZero ("failed to write whole buffer").
Status write_all(int fd, std::string_view data);

// Appends what `fd` holds from its offset to the end to `out`; an
// interrupted read is repeated.
Status read_to_end(int fd, std::string& out);

// Reads a whole file.
Result<std::string> read_file(const std::string& path);

// Creates `path` with `mode` (0700 by default: the data folder holds keys
// and conversations) and every missing folder above it with the system's
// default mode (0777 less the umask). An existing folder is accepted as it
// is; a symbolic link to nothing is the error "{path} is a symbolic link to
// a folder that does not exist".
Status create_dir_all(const std::string& path, mode_t mode = 0700);

}  // namespace wf
