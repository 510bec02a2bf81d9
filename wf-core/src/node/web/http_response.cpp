/*
 * Writes one answer to the socket and, where the request body was left unread, swallows what the
 * browser is still sending. response_head builds the header text, write_response sends it and the
 * body under one shared deadline and then ends the sending side, and reply_text_and_drain follows
 * that with a bounded read loop.
 */
#include "web/http_response.h"

#include <array>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "async/race.h"

namespace wf {

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kDrainBuffer = 64 * 1024;

// Writes all of `data` unless it fails or the deadline passes first.
asio::awaitable<bool> write_until(asio::ip::tcp::socket& socket, std::string_view data,
                                  Clock::time_point deadline) {
  auto write = [&]() -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), kAsTuple);
    co_return !ec;
  };
  auto raced = co_await race(write(), deadline);
  co_return raced.finished() && raced.value();
}

}  // namespace

std::string response_head(std::string_view status, std::string_view content_type,
                          std::size_t body_length) {
  std::string head = "HTTP/1.1 ";
  head += status;
  head += "\r\nContent-Type: ";
  head += content_type;
  head += "\r\nContent-Length: " + std::to_string(body_length);
  // The upload page holds its style and script inline and posts with XMLHttpRequest to its own
  // origin. Each of the three allowances serves one of these, and the browser would block that
  // part without it.
  head +=
      "\r\nCache-Control: no-store"
      "\r\nX-Content-Type-Options: nosniff"
      "\r\nReferrer-Policy: no-referrer"
      "\r\nContent-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
      "script-src 'unsafe-inline'; connect-src 'self'"
      "\r\nConnection: close\r\n\r\n";
  return head;
}

asio::awaitable<void> write_response(asio::ip::tcp::socket& socket, std::string_view status,
                                     std::string_view content_type, std::string_view body,
                                     std::chrono::milliseconds write_timeout) {
  const auto deadline = Clock::now() + write_timeout;
  // Each step is tried whatever became of the one before.
  (void)co_await write_until(socket, response_head(status, content_type, body.size()), deadline);
  (void)co_await write_until(socket, body, deadline);
  // Only sending ends here, because reply_text_and_drain still reads from the socket afterwards.
  // The overload with an error code keeps a connection that is already broken from throwing.
  asio::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> reply_text_and_drain(asio::ip::tcp::socket& socket, std::string_view status,
                                           std::string_view body,
                                           std::chrono::milliseconds write_timeout,
                                           DrainLimits limits) {
  co_await write_response(socket, status, kPlainText, body, write_timeout);
  const auto deadline = Clock::now() + limits.time;
  std::array<char, kDrainBuffer> sink;
  std::uint64_t drained = 0;
  auto read = [&]() -> asio::awaitable<std::size_t> {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kAsTuple);
    co_return ec ? 0 : n;
  };
  // The count is tested before each read, so the last read may pass limits.bytes by up to 65535.
  // One deadline covers the whole loop, and a closed or broken connection shows up as 0 bytes.
  while (drained < limits.bytes) {
    auto raced = co_await race(read(), deadline);
    if (!raced.finished() || raced.value() == 0) break;
    drained += raced.value();
  }
}

std::string error_with_context(std::string_view context, const Error& error) {
  return std::string(context) + ": " + error.full_text();
}

}  // namespace wf
