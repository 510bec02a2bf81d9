#include "platform/platform.h"

#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#if defined(__APPLE__)
#include <libproc.h>
#include <sys/sysctl.h>
#include <sys/un.h>
#else
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "util/error.h"

extern char** environ;

#if defined(__APPLE__)
// From the system's dyld interface: copies the program's path into `buf`, or
// fails with -1 and puts the size it needs into `*bufsize`.
extern "C" int _NSGetExecutablePath(char* buf, std::uint32_t* bufsize);
#endif

namespace wf::platform {

std::string_view platform_name() {
#if defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

std::string_view app_data_folder() {
#if defined(__APPLE__)
  return "Library/Application Support";
#else
  return ".local/share";
#endif
}

Result<uid_t> socket_peer_uid(int fd) {
#if defined(__APPLE__)
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return Error::last_os_error();
  return uid;
#else
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    return Error::last_os_error();
  }
  return cred.uid;
#endif
}

std::optional<pid_t> socket_peer_pid(int fd) {
#if defined(__APPLE__)
  pid_t pid = 0;
  socklen_t size = sizeof pid;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &size) != 0 || pid <= 0) {
    return std::nullopt;
  }
  return pid;
#else
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.pid <= 0) {
    return std::nullopt;
  }
  return cred.pid;
#endif
}

bool process_has_ended(pid_t pid) {
#if defined(__APPLE__)
  int query[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  kinfo_proc info{};
  std::size_t size = sizeof info;
  if (::sysctl(query, 4, &info, &size, nullptr, 0) != 0 || size == 0) return true;
  return info.kp_proc.p_stat == SZOMB;
#else
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const UniqueFd fd(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.is_open()) return true;
  std::string status;
  char buf[4096];
  for (;;) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n <= 0) break;
    status.append(buf, static_cast<std::size_t>(n));
  }
  // "State:\tZ (zombie)" and "Threads:\t1", each on a line of its own.
  const std::size_t state = status.find("\nState:");
  const std::size_t threads = status.find("\nThreads:");
  if (state == std::string::npos || threads == std::string::npos) return true;
  const std::size_t letter = status.find_first_not_of(" \t", state + 7);
  const bool zombie =
      letter != std::string::npos && (status[letter] == 'Z' || status[letter] == 'X');
  return zombie && std::strtol(status.c_str() + threads + 9, nullptr, 10) <= 1;
#endif
}

int keepalive_idle_option() {
#if defined(__APPLE__)
  return TCP_KEEPALIVE;
#else
  return TCP_KEEPIDLE;
#endif
}

Status suppress_sigpipe(int fd) {
#if defined(__APPLE__)
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
    return Error::last_os_error();
  }
#else
  (void)fd;
#endif
  return {};
}

#if !defined(__APPLE__)
namespace {

// The target of the link at `path`; nothing when it cannot be read.
std::optional<std::string> link_target(const std::string& path) {
  // readlink does not say whether it cut the path short: a result that
  // fills the buffer is tried again with a larger one.
  for (std::size_t size = 256; size <= (std::size_t{1} << 20); size *= 2) {
    std::string target(size, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
  }
  return std::nullopt;
}

}  // namespace
#endif

std::optional<std::string> own_program_path() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);
  if (size == 0) return std::nullopt;
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return std::nullopt;
  path.resize(std::strlen(path.c_str()));
  return path;
#else
  return link_target("/proc/self/exe");
#endif
}

std::optional<std::string> process_program_path(pid_t pid) {
#if defined(__APPLE__)
  char path[PROC_PIDPATHINFO_MAXSIZE];
  if (::proc_pidpath(pid, path, sizeof path) <= 0) return std::nullopt;
  return std::string(path);
#else
  return link_target("/proc/" + std::to_string(pid) + "/exe");
#endif
}

std::optional<pid_t> lock_holder(const std::string& path) {
#if defined(__APPLE__)
  (void)path;
  return std::nullopt;
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return std::nullopt;
  std::optional<pid_t> holder;
  // One lock a line: "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF",
  // the device's numbers in hex; a process waiting for it has "->" in
  // front of the kind.
  char line[512];
  while (!holder && std::fgets(line, sizeof line, locks) != nullptr) {
    char kind[16] = {};
    long pid = 0;
    unsigned dev_major = 0, dev_minor = 0;
    unsigned long long inode = 0;
    const int read = std::sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &dev_major,
                                 &dev_minor, &inode);
    if (read == 5 && std::strcmp(kind, "FLOCK") == 0 && pid > 0 && inode == st.st_ino &&
        dev_major == major(st.st_dev) && dev_minor == minor(st.st_dev)) {
      holder = static_cast<pid_t>(pid);
    }
  }
  std::fclose(locks);
  return holder;
#endif
}

namespace {

// The spawn attributes of a detached child. Its standard output and error
// go to `output` (duplicated into the child; the caller keeps and closes
// its own), or to /dev/null when that is -1.
class DetachedSpawn {
 public:
  explicit DetachedSpawn(int output = -1) {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    sigset_t none;
    sigemptyset(&none);
    // The runtime's threads may block signals; a child inheriting that mask
    // would never see the SIGTERM that stops it.
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    for (int fd : {1, 2}) {
      if (output >= 0) {
        posix_spawn_file_actions_adddup2(&actions_, output, fd);
      } else {
        posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", O_WRONLY, 0);
      }
    }
  }
  ~DetachedSpawn() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  DetachedSpawn(const DetachedSpawn&) = delete;
  DetachedSpawn& operator=(const DetachedSpawn&) = delete;

  Result<pid_t> run(const std::string& path) {
    std::string name = path;
    char* argv[] = {name.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, path.c_str(), &actions_, &attr_, argv, environ);
    if (rc != 0) return Error::from_errno(rc);
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

Status spawn_detached(const std::string& path) {
  WF_TRY(DetachedSpawn().run(path));
  return {};
}

Result<WatchedChild> spawn_watched(const std::string& path) {
  int ends[2];
  if (::pipe(ends) != 0) return Error::last_os_error();
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  for (int fd : {ends[0], ends[1]}) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return Error::last_os_error();
  }
  if (::fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) return Error::last_os_error();
  if (write_end.get() <= 2) {
    // Standard output or error is closed here: the child's copy must not
    // be the one that is closed on exec.
    const int moved = ::fcntl(write_end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Error::last_os_error();
    write_end.reset(moved);
  }
  Result<pid_t> pid = DetachedSpawn(write_end.get()).run(path);
  if (!pid) return std::move(pid).error();
  // Only the child writes now, so the pipe ends when the child does.
  write_end.reset();
  return WatchedChild{*pid, std::move(read_end)};
}

std::optional<ChildEnd> child_end(pid_t pid) {
  int status = 0;
  if (retry_on_eintr([&] { return ::waitpid(pid, &status, WNOHANG); }) != pid) {
    return std::nullopt;
  }
  if (WIFSIGNALED(status)) return ChildEnd{-1, WTERMSIG(status)};
  return ChildEnd{WEXITSTATUS(status), 0};
}

void raise_open_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  rlim_t wanted = files.rlim_max;
#if defined(__APPLE__)
  wanted = std::min<rlim_t>(wanted, OPEN_MAX);
#endif
  if (files.rlim_cur >= wanted) return;
  files.rlim_cur = wanted;
  (void)::setrlimit(RLIMIT_NOFILE, &files);
}

void name_this_thread(const char* name) {
#if defined(__APPLE__)
  ::pthread_setname_np(name);
#else
  ::pthread_setname_np(::pthread_self(), name);
#endif
}

void prepare_dnssd_library() {
#if !defined(__APPLE__)
  static std::once_flag once;
  std::call_once(once, [] { ::setenv("AVAHI_COMPAT_NOWARN", "1", 0); });
#endif
}

}  // namespace wf::platform
