// A stand-in for the service in client tests: it listens on a Unix socket,
// and the test thread drives it step by step with blocking calls (accept,
// read a request line, write server lines, close), while the client runs on
// the runtime's threads. Also a short temporary folder to hold the socket,
// and a socket pair.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"

namespace wf::testing {

// A fresh folder directly under /tmp (mode 0700), short enough for a socket
// path whatever TMPDIR says; removed with its contents at the end.
class SocketDir {
 public:
  SocketDir() {
    std::string pattern = "/tmp/wf-ipc-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    EXPECT_FALSE(path_.empty()) << "mkdtemp: " << std::strerror(errno);
  }
  ~SocketDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  SocketDir(const SocketDir&) = delete;
  SocketDir& operator=(const SocketDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Both ends of a connected pair of Unix stream sockets, closed at the end
// unless taken.
struct SocketPair {
  SocketPair() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    fds[0].reset(ends[0]);
    fds[1].reset(ends[1]);
  }

  int take(int i) { return fds[i].release(); }

  platform::UniqueFd fds[2];
};

// Waits until `fd` has one of `events` or `deadline` has passed: 1, or 0
// when the time ran out (-1 on an error, with errno).
inline int poll_until(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, events, 0};
  return platform::retry_on_eintr([&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
  });
}

// One accepted connection, seen from the service's side.
class ServiceConn {
 public:
  explicit ServiceConn(int fd) : fd_(fd) {}
  ServiceConn(ServiceConn&& other) noexcept = default;
  ServiceConn& operator=(ServiceConn&&) = delete;

  // The next line the client wrote, without its "\n"; nothing at the end of
  // the client's stream. A client that neither writes a line nor ends its
  // stream within `limit` fails the test (nothing is given then too), so a
  // missing end shows as a failure rather than a test that never ends.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::size_t newline = buffered_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return line;
      }
      if (poll_until(fd_.get(), POLLIN, deadline) == 0) {
        ADD_FAILURE() << "the client wrote no line and kept its stream open for " << limit.count()
                      << " ms";
        return std::nullopt;
      }
      char chunk[4096];
      const ssize_t n =
          platform::retry_on_eintr([&] { return ::recv(fd_.get(), chunk, sizeof chunk, 0); });
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Writes all of `bytes`, waiting while the client has not read enough,
  // for `limit` at most: a client that has not taken them all by then
  // fails the test (the rest is not written).
  void write(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!bytes.empty()) {
      const ssize_t n = platform::retry_on_eintr([&] {
        return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      });
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (poll_until(fd_.get(), POLLOUT, deadline) == 0) {
          ADD_FAILURE() << "the client did not read what the server wrote within " << limit.count()
                        << " ms: " << bytes.size() << " bytes left unwritten";
          return;
        }
        continue;
      }
      if (n <= 0) {
        ADD_FAILURE() << "server write: " << std::strerror(errno);
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Stops reading: the client's writes then fail with a broken pipe.
  void stop_reading() { ::shutdown(fd_.get(), SHUT_RD); }

  void close() { fd_.reset(); }

  // Whether there is a connection: false once closed, or when no client
  // came to be accepted.
  bool connected() const { return fd_.is_open(); }

 private:
  platform::UniqueFd fd_;
  std::string buffered_;
};

// A listening Unix socket at a given path, removed at the end.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string path) : path_(std::move(path)) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = fd_.get();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path_.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    const bool listening =
        fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd, 8) == 0;
    EXPECT_TRUE(listening) << path_ << ": " << std::strerror(errno);
  }
  ~ScriptedServer() {
    fd_.reset();
    ::unlink(path_.c_str());
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  const std::string& path() const { return path_; }

  // Waits for the next client, for `limit` at most: when none has come by
  // then the test fails and the connection given is closed.
  ServiceConn accept(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (poll_until(fd_.get(), POLLIN, std::chrono::steady_clock::now() + limit) != 1) {
      ADD_FAILURE() << "no client connected to " << path_ << " within " << limit.count() << " ms";
      return ServiceConn(-1);
    }
    return ServiceConn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  // Whether a client has connected and waits to be accepted.
  bool has_waiting_client() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  // Stops listening but leaves the socket file, as a service that crashed.
  void stop_listening() { fd_.reset(); }

 private:
  std::string path_;
  platform::UniqueFd fd_;
};

}  // namespace wf::testing
