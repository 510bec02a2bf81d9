// The listening end of the service's local socket: a Unix-domain stream
// socket at a path given by the caller, reachable only by this user.
//
// Binding makes the socket's folder when it is missing (mode 0700), refuses
// an existing folder that belongs to another user (a folder in a shared
// place such as /tmp could otherwise be prepared by someone else), replaces
// a stale socket file that nobody answers on, and gives the new socket mode
// 0600. Closing removes the socket file, but only while it is still the one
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

  // Errors: the folder's or the socket's system error; "{} belongs to
  // another user" (the folder); "{} is in the way and is not a socket";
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
