/*
 * Collects one request head from the socket and turns it into a RequestHead. read_request_head
 * calls read_into, which races each read against the stop token and one shared deadline, until the
 * empty line is found. parse_request_head then splits the text into lines and hands each header to
 * apply_header. The result owns its strings, so nothing in it points into the read buffer.
 */
#include "web/http_head.h"

#include <limits>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "store/lower_case.h"
#include "util/utf8.h"

namespace wf {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::size_t kHeadRead = 4096;
constexpr std::size_t kHeadInitialRoom = 2048;

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return ascii_lower(a) == ascii_lower(b);
}

// `name` must already be trimmed and in lower case, as parse_request_head passes it. Each match
// overwrites its field, so a second Content-Length that is not a number clears a first one that
// was.
void apply_header(RequestHead& head, std::string_view name, std::string_view value) {
  if (name == "content-length") {
    head.content_length = parse_content_length(value);
  } else if (name == "transfer-encoding") {
    head.chunked = ascii_lower(value).find("chunked") != std::string::npos;
  } else if (name == "expect") {
    head.expect_continue = equals_ignoring_ascii_case(value, "100-continue");
  } else if (name == "user-agent") {
    head.user_agent = std::string(value);
  }
}

// One read of at most `room` bytes appended to `buffer`: how many came (0
// at the end of the stream), or nothing when it failed, timed out or was
// stopped.
asio::awaitable<std::optional<std::size_t>> read_into(asio::ip::tcp::socket& socket,
                                                      std::string& buffer,
                                                      Clock::time_point deadline,
                                                      const CancellationToken& stop) {
  std::array<char, kHeadRead> chunk;
  auto read = [&]() -> asio::awaitable<std::optional<std::size_t>> {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kAsTuple);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::nullopt;
    co_return n;
  };
  auto raced = co_await race(read(), stop, deadline);
  // The inner test is for an empty optional, not for zero: the 0 that marks the end of the stream
  // goes on to the caller and appends nothing.
  if (!raced.finished() || !raced.value()) co_return std::nullopt;
  buffer.append(chunk.data(), *raced.value());
  co_return raced.value();
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks that n * 10 + digit fits before computing it, since unsigned arithmetic would wrap
    // silently. With n = 1844674407370955161, a digit 5 leaves the bound at that same number and
    // gives exactly kMax; a digit 6 lowers the bound by one and the value is refused.
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<RequestHead> parse_request_head(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::size_t line_end = text.find("\r\n");
  const std::string_view request_line = text.substr(0, line_end);
  const std::size_t space = request_line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  RequestHead head;
  head.method = std::string(request_line.substr(0, space));
  const std::string_view rest = request_line.substr(space + 1);
  head.target = std::string(rest.substr(0, rest.find(' ')));

  // The last line has no CR LF, so line_end becomes npos, substr takes the rest and the loop ends
  // after it. A head of just a request line never enters the loop.
  while (line_end != std::string_view::npos) {
    text.remove_prefix(line_end + 2);
    line_end = text.find("\r\n");
    const std::string_view line = text.substr(0, line_end);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = ascii_lower(trim_unicode_white_space(line.substr(0, colon)));
    apply_header(head, name, trim_unicode_white_space(line.substr(colon + 1)));
  }
  return head;
}

asio::awaitable<std::optional<RequestHead>> read_request_head(asio::ip::tcp::socket& socket,
                                                              asio::ip::tcp::endpoint peer,
                                                              Clock::time_point deadline,
                                                              CancellationToken stop) {
  std::string buffer;
  buffer.reserve(kHeadInitialRoom);
  for (;;) {
    auto n = co_await read_into(socket, buffer, deadline, stop);
    if (!n || *n == 0) co_return std::nullopt;
    // The search comes before the length test, so a terminator that arrives
    // in the read that passes the limit still completes the head.
    const std::size_t end =
        buffer.size() >= kHeadEnd.size() ? buffer.find(kHeadEnd) : std::string::npos;
    if (end != std::string::npos) {
      auto head = parse_request_head(std::string_view(buffer).substr(0, end));
      if (!head) co_return std::nullopt;
      // The terminator was not complete before the last read, so at most kHeadRead - 1 bytes
      // (4095) are left over here. They belong to the body and took no part in the UTF-8 check.
      head->body_start = buffer.substr(end + kHeadEnd.size());
      head->peer = peer;
      co_return head;
    }
    if (buffer.size() > kMaxRequestHead) co_return std::nullopt;
  }
}

}  // namespace wf
