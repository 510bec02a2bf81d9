// One end of a service connection, a Unix-domain stream socket, and what
// both its sides (the front end's client and the service) do with it: give
// the reading and the writing side a descriptor each, and cut the incoming
// bytes into lines.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/local/stream_protocol.hpp>

#include "util/result.h"

namespace wf {

using LocalSocket = asio::local::stream_protocol::socket;

// An Asio error as this system's Error: the system's text and number for a
// system error ("... (os error N)"), else Asio's message.
Error io_error(const asio::error_code& ec);

// A new Unix stream socket (a descriptor) that programs started later do
// not inherit (close-on-exec), non-blocking when asked. A write to a peer
// that has gone fails with EPIPE instead of raising SIGPIPE: SO_NOSIGPIPE
// is set where the system has it; elsewhere Asio sends with MSG_NOSIGNAL.
// (Asio does the same for the sockets it opens or accepts itself, but not
// for a descriptor it is handed.)
Result<int> open_local_socket(bool non_blocking);

// A socket object that owns `fd`; `fd` is closed when it cannot be had.
Result<LocalSocket> adopt_socket(const asio::any_io_executor& executor, int fd);

// A second socket object on a duplicate (close-on-exec) descriptor of the
// same connection, so that a reader and a writer each own theirs and may
// use them from different threads at once.
Result<LocalSocket> duplicate_socket(LocalSocket& socket);

// Cuts the bytes of a socket into lines, reading through an 8 KiB buffer.
// External synchronization required (one reader task).
class LineReader {
 public:
  // `max_line`: the longest line taken, its "\n" included.
  LineReader(LocalSocket& socket, std::size_t max_line) : socket_(socket), max_line_(max_line) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line with its "\n" (a final line cut short by the end of the
  // stream comes without one), valid until the next call; nothing at the
  // end of the stream; an error for a read error or a line longer than
  // `max_line` ("message too large"), noticed as soon as it grows past it.
  asio::awaitable<Result<std::optional<std::string_view>>> next();

  // The bytes the reader holds for lines: after a line longer than
  // kKeptLineBytes they are given back with the next call.
  std::size_t held_bytes() const { return line_.capacity(); }
  static constexpr std::size_t kKeptLineBytes = 64 * 1024;

 private:
  LocalSocket& socket_;
  const std::size_t max_line_;
  std::array<char, 8192> chunk_{};
  std::size_t begin_ = 0;  // unread bytes of chunk_: [begin_, end_)
  std::size_t end_ = 0;
  bool ended_ = false;  // the end of the stream was read
  std::string line_;
};

}  // namespace wf
