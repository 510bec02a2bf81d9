// Reads a request body off its socket without a timer or a race per read.
//
// Bytes that have already arrived are taken at once, as many as fit (a
// large read straight into the caller's buffer, no wait). Only a read that
// finds the socket empty waits for the browser, and one watch set up for
// the whole body ends such a wait when the read deadline passes (the
// browser sent nothing for `read_timeout`, counted afresh for every wait)
// or when the token fires. The watch is one timer that wakes about once per
// `read_timeout`, and one waiter on the token.
//
// A token that fires while no read waits ends the next read. Time spent
// between reads (writing what was read) never counts against the deadline.
//
// One BodyReader serves one body. It must be made, used and destroyed by
// the one task that owns the socket (every task runs on a strand of its
// own, and the watch runs on that strand), and the socket must outlive it.
// The socket is switched to non-blocking reads while the reader lives.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "async/cancellation_token.h"

namespace wf {

namespace detail {
struct BodyWatch;
}

class BodyReader {
 public:
  // Why reading ended before the body did.
  enum class End {
    Canceled,  // the token fired
    TimedOut,  // a read waited `read_timeout` for the browser
    Lost,      // the browser closed the connection, or it broke
  };

  // `strand` is the executor of the calling task.
  BodyReader(asio::ip::tcp::socket& socket, asio::any_io_executor strand, CancellationToken token,
             std::chrono::milliseconds read_timeout);
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;
  ~BodyReader();

  // At least one byte and at most into.size() (> 0), or why reading ended.
  // Throws operation_aborted when the calling task is aborted.
  asio::awaitable<std::variant<std::size_t, End>> read(std::span<char> into);

 private:
  asio::ip::tcp::socket& socket_;
  std::shared_ptr<detail::BodyWatch> watch_;
};

}  // namespace wf
