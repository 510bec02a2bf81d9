// The head of one browser request: reading it from the connection within
// its limits and taking out the few fields the upload server looks at.
//
// The server speaks just enough HTTP/1.1 for its page and its uploads: one
// request per connection, the head read whole before anything is answered,
// no chunked bodies. A connection that does not deliver a complete, valid
// head is given up without an answer.
//
// parse_request_head and parse_content_length are pure. read_request_head
// uses the socket only from the calling task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "async/cancellation_token.h"
#include "async/race.h"

namespace wf {

// A head that has not ended after this many bytes is given up.
inline constexpr std::size_t kMaxRequestHead = 16384;

struct RequestHead {
  std::string method;                           // first word of the request line, case kept
  std::string target;                           // second word of the request line
  std::optional<std::uint64_t> content_length;  // absent: missing or not a number
  bool chunked = false;                         // Transfer-Encoding names chunked
  bool expect_continue = false;                 // Expect is 100-continue
  std::string user_agent;                       // empty when missing
  std::string body_start;                       // bytes that came after the head in the same reads
  asio::ip::tcp::endpoint peer;                 // the browser's address as accepted

  friend bool operator==(const RequestHead&, const RequestHead&) = default;
};

// A Content-Length value: decimal digits with an optional leading "+", at
// most 18446744073709551615. Anything else (empty, a sign alone, "-1",
// "1e3", a larger number) is nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// The fields of a head (the text before CR LF CR LF, without it). Nothing
// when the head is not UTF-8 or its request line holds no space. Header
// names are matched without regard to ASCII case; a later header of the same
// name replaces an earlier one; lines without ":" are skipped.
std::optional<RequestHead> parse_request_head(std::string_view head);

// Reads one request head: the whole head must arrive before `deadline`, in
// at most kMaxRequestHead bytes. Nothing when the browser closes first, a
// read fails, the deadline passes, the head is too long or invalid, or
// `stop` fires. `peer` is copied into the result.
asio::awaitable<std::optional<RequestHead>> read_request_head(asio::ip::tcp::socket& socket,
                                                              asio::ip::tcp::endpoint peer,
                                                              Clock::time_point deadline,
                                                              CancellationToken stop);

}  // namespace wf
