// The upload server's answers: one complete response per connection, with
// the same strict headers on every answer (no caching, no sniffing, no
// referrer, a content policy that allows only the page's own inline style
// and script and requests to its own origin), then the end of the
// connection.
//
// Failures to write are never reported: the browser has gone or stopped
// reading, and there is nobody left to tell. A browser that stops reading
// holds a response for at most its write timeout (the server's is
// WebServerLimits::response_write_timeout).
//
// Each function uses the socket only from the calling task.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "util/error.h"

namespace wf {

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
inline constexpr std::string_view kHtml = "text/html; charset=utf-8";

// How long, and how much, reply_text_and_drain reads after its answer.
struct DrainLimits {
  std::chrono::milliseconds time{5000};
  std::uint64_t bytes = 32 * 1024 * 1024;
};

// The head of a response: "HTTP/1.1 {status}", the content type, the exact
// Content-Length of `body_length`, the fixed security headers and
// "Connection: close", each line ended by CR LF, then an empty line.
std::string response_head(std::string_view status, std::string_view content_type,
                          std::size_t body_length);

// Writes the head and the body, then shuts down the sending direction;
// writing stops when it has taken `write_timeout`.
asio::awaitable<void> write_response(asio::ip::tcp::socket& socket, std::string_view status,
                                     std::string_view content_type, std::string_view body,
                                     std::chrono::milliseconds write_timeout);

// A plain-text answer to a request whose body was not read, then reads and
// discards what the browser still sends until it closes or `limits` are
// reached, so that a browser still sending its body sees the answer instead
// of a reset connection.
asio::awaitable<void> reply_text_and_drain(asio::ip::tcp::socket& socket, std::string_view status,
                                           std::string_view body,
                                           std::chrono::milliseconds write_timeout,
                                           DrainLimits limits = {});

// "{context}: {the error's text}".
std::string error_with_context(std::string_view context, const Error& error);

}  // namespace wf
