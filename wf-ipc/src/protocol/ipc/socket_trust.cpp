#include "ipc/socket_trust.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "ipc/ipc_client.h"
#include "platform/platform.h"

namespace wf {

Error service_not_running(std::string why) {
  return Error(std::move(why)).context(std::string(kServiceNotRunning));
}

std::string parent_folder(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Status check_socket_owner(const std::string& path, uid_t uid) {
  struct stat socket_stat {};
  if (::lstat(path.c_str(), &socket_stat) != 0) return Error::last_os_error();
  if (!S_ISSOCK(socket_stat.st_mode)) return service_not_running(path + " is not a socket");
  if (socket_stat.st_uid != uid) {
    return service_not_running(path + " belongs to another user");
  }

  WF_TRY_ASSIGN(const std::optional<std::string> why, folder_distrust(parent_folder(path), uid));
  if (why) return service_not_running(*why);
  return Status();
}

Result<std::optional<std::string>> folder_distrust(const std::string& folder, uid_t uid) {
  const auto trusted = [uid](uid_t owner) { return owner == uid || owner == 0; };
  struct stat folder_stat {};
  if (::lstat(folder.c_str(), &folder_stat) != 0) return Error::last_os_error();
  // A link is replaced by whoever may remove it: its owner, even in a
  // sticky shared folder (or anyone who may write to a folder without the
  // sticky bit, as for a folder at the name). A link of another user could
  // thus lead elsewhere as soon as it has been judged.
  if (S_ISLNK(folder_stat.st_mode)) {
    if (!trusted(folder_stat.st_uid)) {
      return folder + " is a symbolic link that belongs to another user";
    }
    if (::stat(folder.c_str(), &folder_stat) != 0) return Error::last_os_error();
  }
  // Whoever may remove or rename entries of the folder may swap the socket
  // for their own. That is the folder's owner, which must be the user or
  // root, and, unless the folder has the sticky bit (a shared temporary
  // folder, where only an entry's owner may remove it), anyone else who may
  // write to it.
  if (!S_ISDIR(folder_stat.st_mode)) return folder + " is not a folder";
  if (!trusted(folder_stat.st_uid)) return folder + " belongs to another user";
  const bool shared_writable = (folder_stat.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (shared_writable && (folder_stat.st_mode & S_ISVTX) == 0) {
    return folder + " is writable by other users";
  }
  return std::nullopt;
}

Result<uid_t> peer_uid(int fd) { return platform::socket_peer_uid(fd); }

Status check_peer(int fd, uid_t uid) {
  Result<uid_t> peer = peer_uid(fd);
  if (!peer) return peer.error().context(std::string(kServiceNotRunning));
  if (*peer != uid) {
    return service_not_running("it runs as user " + std::to_string(*peer));
  }
  return Status();
}

}  // namespace wf
