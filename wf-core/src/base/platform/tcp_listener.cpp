/*
 * Opens an IPv4 listening socket and then awaits its connections one per call, handing Asio's
 * error codes back as Result errors.
 */
#include "platform/tcp_listener.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace wf {

Result<asio::ip::tcp::acceptor> bind_tcp_listener(const asio::any_io_executor& executor,
                                                  std::uint16_t port) {
  asio::ip::tcp::acceptor acceptor(executor);
  asio::error_code ec;
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  acceptor.open(endpoint.protocol(), ec);
  // Must precede bind, which is when the option counts; after a failed step, ec skips the later
  // ones and keeps the first error.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::from_errno(ec.value());
  return acceptor;
}

asio::awaitable<Result<asio::ip::tcp::socket>> accept_connection(
    asio::ip::tcp::acceptor& listener) {
  asio::error_code ec;
  // With use_awaitable alone a failed accept would throw; redirect_error puts it in ec.
  asio::ip::tcp::socket socket =
      co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error::from_errno(ec.value());
  co_return std::move(socket);
}

}  // namespace wf
