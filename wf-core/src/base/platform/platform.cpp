#include "platform/platform.h"

#include <netinet/in.h>
#include <pthread.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "util/error.h"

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
