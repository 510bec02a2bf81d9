// The listening end of the service's local socket: a Unix-domain stream
// socket at a path given by the caller, reachable only by this user.
//
// Binding makes the socket's folder when it is missing (mode 0700), refuses
// a folder where someone else could swap the socket (the rule the front end
// applies before it trusts the socket: ipc/socket_trust.h), replaces a
// stale socket file that nobody answers on, and gives the new socket mode
// 0600 before it listens. Closing removes the socket file, but only while it is still the one
// bound here, so a socket of a later service at the same path survives.
//
// Move-only; external synchronization required.
#pragma once

#include <sys/types.h>

#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/local/stream_protocol.hpp>

#include "util/result.h"

namespace wf {

class ServiceSocket {
 public:
  using Acceptor = asio::local::stream_protocol::acceptor;

  // Errors: the folder's or the socket's system error; the folder's
  // distrust ("{} is writable by other users", "{} is a symbolic link that
  // belongs to another user", ...); "{} is in the way and is not a socket";
  // "another program answers on {}".
  static Result<ServiceSocket> bind(const asio::any_io_executor& ex, std::string path);

  ServiceSocket(ServiceSocket&& other) noexcept;
  ServiceSocket& operator=(ServiceSocket&&) = delete;
  ServiceSocket(const ServiceSocket&) = delete;
  ServiceSocket& operator=(const ServiceSocket&) = delete;
  ~ServiceSocket();

  Acceptor& acceptor() { return acceptor_; }
  const std::string& path() const { return path_; }

  // Stops listening and removes the socket file if it is still ours. Later
  // calls do nothing.
  void close();

 private:
  ServiceSocket(std::string path, Acceptor acceptor, dev_t dev, ino_t ino);

  std::string path_;
  Acceptor acceptor_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool open_ = false;
};

}  // namespace wf
