// What differs between the systems wf runs on (Linux and macOS). Every
// difference is one small function or constant here, with both forms side
// by side in platform.cpp, so the rest of the code never asks which system
// it is on.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "util/result.h"

namespace wf::platform {

// What this system announces to other devices as its platform: "linux" or
// "macos".
std::string_view platform_name();

// The per-user application data folder, relative to the home folder
// (".local/share" on Linux, "Library/Application Support" on macOS).
std::string_view app_data_folder();

// The user id of the process at the other end of a connected local socket.
Result<uid_t> socket_peer_uid(int fd);

// The process at the other end of a connected local socket (for a client,
// the process that listens); nothing when the system cannot tell.
std::optional<pid_t> socket_peer_pid(int fd);

// Whether the process `pid` has ended: there is no such process, or only
// its exit status is left (a zombie) and all its threads have ended (a
// thread stuck in the system may keep a process, and the files it holds
// open, after its main thread has gone).
bool process_has_ended(pid_t pid);

// The TCP option that sets the idle time before the first keep-alive probe
// (TCP_KEEPIDLE on Linux, TCP_KEEPALIVE on macOS), at level IPPROTO_TCP.
int keepalive_idle_option();

// Makes writes to a socket that the peer closed fail with EPIPE instead of
// raising SIGPIPE, where the system has a per-socket option for it (macOS).
// Elsewhere every send passes MSG_NOSIGNAL (Asio does), and this does nothing.
Status suppress_sigpipe(int fd);

// The file of the running program as the system reports it, not made
// canonical: /proc/self/exe on Linux, _NSGetExecutablePath on macOS.
// Nothing when the system cannot tell.
std::optional<std::string> own_program_path();

// The same for the process `pid`: /proc/<pid>/exe on Linux, proc_pidpath
// on macOS. Nothing when there is no such process or the system cannot
// tell.
std::optional<std::string> process_program_path(pid_t pid);

// The process that holds a `flock` lock on the file at `path` (not one
// waiting for it); nothing when none does, or the system cannot tell
// (macOS, which lists no locks).
std::optional<pid_t> lock_holder(const std::string& path);

// Starts the program at `path` with no arguments, detached from this one:
// in a session of its own (no terminal, not in this program's process
// group), with standard input, output and error on /dev/null, no signal
// blocked, in the current folder and environment. The child is not waited
// for. Fails with the system's error when it cannot be started.
Status spawn_detached(const std::string& path);

// A program started by spawn_watched.
struct WatchedChild {
  pid_t pid = 0;
  // The reading end of the pipe that the program's standard output and
  // error write into; non-blocking and closed on exec.
  UniqueFd output;
};

// Starts the program at `path` as spawn_detached does, except that its
// standard output and error go into a pipe whose reading end is returned,
// so that the caller can tell what it said if it ends. The caller reads the
// pipe while it waits (a full pipe stops the program's writes) and reaps
// the child with child_end once it has ended. Fails with the system's error
// when it cannot be started.
Result<WatchedChild> spawn_watched(const std::string& path);

// How a child process ended.
struct ChildEnd {
  int exit_status = -1;  // -1 when a signal ended it
  int signal = 0;        // the signal that ended it, else 0
};

// How the child `pid` of this process ended, reaping it; nothing while it
// runs. A pid that is no child of this process (or was reaped already)
// gives nothing as well.
std::optional<ChildEnd> child_end(pid_t pid);

// Lifts the soft limit on open files to the hard limit (on macOS at most
// OPEN_MAX, which the system takes as the highest soft limit), so that a
// node with many devices and transfers does not run out of sockets at a
// desktop's usual 1024 (256 on macOS). A failure leaves the limit as it was.
void raise_open_file_limit();

// Names the calling thread as tools show it (at most 15 bytes on Linux).
void name_this_thread(const char* name);

// Prepares the DNS-SD library before its first call. Avahi's compatibility
// library prints a warning banner on standard error at every use unless
// AVAHI_COMPAT_NOWARN is set; it is set here once (where that library is
// used), leaving a value the user set alone. The system's own library
// (macOS) needs nothing.
void prepare_dnssd_library();

}  // namespace wf::platform
