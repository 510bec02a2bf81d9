// Whether the service's local socket can be trusted. Its folder may be a
// shared temporary folder, where another user could put a socket of their
// own under the expected name and read every request the front end makes.
// The front end therefore talks only to a socket that it owns, in a folder
// where nobody else can swap it, served by a process of its own user;
// anything else counts as "the Wobblefern service is not running".
//
// All functions are safe to call from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace wf {

// "the Wobblefern service is not running", caused by `why`.
Error service_not_running(std::string why);

// The folder that holds `path`: "." for a bare name, "/" for a name at the
// root.
std::string parent_folder(std::string_view path);

// Why a socket in `folder` could be swapped by someone else ("{} is a
// symbolic link that belongs to another user", "{} is not a folder", "{}
// belongs to another user", "{} is writable by other users"); nothing when
// it cannot: a folder owned by `uid` or root that neither group nor others
// may write to, unless it has the sticky bit (a shared temporary folder).
// What stands at the name is looked at first, not followed: a symbolic
// link there must belong to `uid` or root too (in a sticky folder the
// owner of an entry may still replace it, and so point the link elsewhere
// at any time), and is then judged by the folder it leads to. The service
// applies the same rule before it binds its socket there.
// Errors: the system's, of looking at the name or where it leads (kind
// NotFound when nothing is there).
Result<std::optional<std::string>> folder_distrust(const std::string& folder, uid_t uid);

// Before connecting: `path` itself (not followed through a link) is a
// socket owned by `uid`, in a folder where nobody else can remove or rename
// it (folder_distrust). A
// path that cannot be examined gives the system's error (for example "No
// such file or directory (os error 2)"); a refusal gives
// service_not_running().
Status check_socket_owner(const std::string& path, uid_t uid);

// The user id of the process at the other end of the connected Unix socket
// `fd`, from the kernel's record of its credentials.
Result<uid_t> peer_uid(int fd);

// After connecting: the peer of `fd` runs as `uid`; service_not_running()
// otherwise.
Status check_peer(int fd, uid_t uid);

}  // namespace wf
