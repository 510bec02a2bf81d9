// The plain TCP listener that a server accepts on: bound on every IPv4
// address, and its accepted connections one at a time.
#pragma once

#include <cstdint>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "util/result.h"

namespace wf {

// A listener on 0.0.0.0 at `port` (0: any free port), with the address
// reusable at once after an earlier listener closed.
Result<asio::ip::tcp::acceptor> bind_tcp_listener(const asio::any_io_executor& executor,
                                                  std::uint16_t port);

// The next accepted connection, or the accept error.
asio::awaitable<Result<asio::ip::tcp::socket>> accept_connection(asio::ip::tcp::acceptor& listener);

}  // namespace wf
