// Loopback sockets and a small runner for coroutine tests: every task of a
// test runs on one io_context in the test's thread until all are done.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace wf::testing {

struct SocketPair {
  asio::ip::tcp::socket dialer;
  asio::ip::tcp::socket accepted;
};

// Two connected sockets over 127.0.0.1.
inline SocketPair loopback_pair(asio::io_context& io) {
  using asio::ip::tcp;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket dialer(io);
  dialer.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  return {std::move(dialer), std::move(accepted)};
}

// Starts `task` on `io`; its result lands in `out` when it ends. An
// exception escaping a task fails the test run loudly.
template <class T>
void spawn(asio::io_context& io, asio::awaitable<T> task, std::optional<T>& out) {
  asio::co_spawn(
      io,
      [](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> {
        o.emplace(co_await std::move(t));
      }(std::move(task), out),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
}

inline void spawn(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Runs every spawned task to its end.
inline void run_all(asio::io_context& io) {
  io.restart();
  io.run();
}

// Runs one task to its end and gives its result.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  spawn(io, std::move(task), out);
  run_all(io);
  return std::move(*out);
}

}  // namespace wf::testing
