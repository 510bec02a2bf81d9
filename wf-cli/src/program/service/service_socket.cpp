#include "service/service_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "ipc/local_socket.h"
#include "ipc/socket_trust.h"
#include "platform/unique_fd.h"
#include "store/atomic_file.h"

namespace wf {

namespace {

using asio::local::stream_protocol;

// Makes the folder when it is missing; then it must be one where nobody
// else can swap the socket, as the front end requires.
Status prepare_folder(const std::string& folder) {
  Result<std::optional<std::string>> why = folder_distrust(folder, ::getuid());
  if (!why && why.error().kind() == ErrorKind::NotFound) {
    WF_TRY(create_dir_all(folder, 0700));
    why = folder_distrust(folder, ::getuid());
  }
  if (!why) return why.error().context(folder);
  if (*why) return Error(std::move(**why));
  return ok_status();
}

// Whether a listening socket answers at `path` (a full backlog counts as
// an answer: somebody listens there). REQUIRES: `path` fits in sun_path.
bool answers(const std::string& path) {
  const Result<int> opened = open_local_socket(/*non_blocking=*/true);
  if (!opened) return false;
  const int fd = *opened;
  const platform::UniqueFd owned(fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());  // REQUIRES: it fits
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  return rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
}

// Removes a socket file that nobody answers on; refuses anything else.
Status clear_stale_socket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok_status();
    return Error::last_os_error().context(path);
  }
  if (!S_ISSOCK(st.st_mode)) return Error(path + " is in the way and is not a socket");
  if (answers(path)) return Error("another program answers on " + path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error::last_os_error().context(path);
  }
  return ok_status();
}

Error socket_error(const asio::error_code& ec, const std::string& path) {
  return Error::from_errno(ec.value()).context(path);
}

}  // namespace

Result<ServiceSocket> ServiceSocket::bind(const asio::any_io_executor& ex, std::string path) {
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Error::from_errno(ENAMETOOLONG).context(path);
  }
  WF_TRY(prepare_folder(parent_folder(path)));
  WF_TRY(clear_stale_socket(path));

  Acceptor acceptor(ex);
  const stream_protocol::endpoint endpoint(path);
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return socket_error(ec, path);
  acceptor.bind(endpoint, ec);
  if (ec) return socket_error(ec, path);
  // Listening starts only once the file is private to this user.
  struct stat st {};
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
    Error e = Error::last_os_error().context(path);
    ::unlink(path.c_str());
    return e;
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(path.c_str());
    return socket_error(ec, path);
  }
  return ServiceSocket(std::move(path), std::move(acceptor), st.st_dev, st.st_ino);
}

ServiceSocket::ServiceSocket(std::string path, Acceptor acceptor, dev_t dev, ino_t ino)
    : path_(std::move(path)), acceptor_(std::move(acceptor)), dev_(dev), ino_(ino), open_(true) {}

ServiceSocket::ServiceSocket(ServiceSocket&& other) noexcept
    : path_(std::move(other.path_)),
      acceptor_(std::move(other.acceptor_)),
      dev_(other.dev_),
      ino_(other.ino_),
      open_(std::exchange(other.open_, false)) {}

ServiceSocket::~ServiceSocket() { close(); }

void ServiceSocket::close() {
  if (!open_) return;
  open_ = false;
  asio::error_code ignored;
  acceptor_.close(ignored);
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
      st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

}  // namespace wf
