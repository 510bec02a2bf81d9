// The browser upload server's connections: the accept loop that a start
// spawns, and the serving of one connection: its request head, the limits
// on its client, and the route to the upload page, the upload handler or
// the "Nothing here" page.
//
// Every address lives under the base path "/{code}" of the current server
// start, so a link from an earlier start answers 404. One request per
// connection; the connection is closed when it has been answered.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "async/cancellation_token.h"
#include "web/client_limits.h"

namespace wf {

class WebHost;

// Accepts browser connections until `stop` fires, each served by its own
// task; the listener closes when it ends. An accept error costs a 100 ms
// pause. A connection beyond the bounds of `limits` is closed at once, or
// takes the place of one still waiting for its head (see ClientLimits).
asio::awaitable<void> web_accept_loop(asio::ip::tcp::acceptor listener,
                                      std::shared_ptr<WebHost> node, CancellationToken stop,
                                      WebServerLimits limits);

// Reads one request and answers it; `slot` counts the connection while it
// lasts. A connection that does not deliver a valid head within the head
// timeout, whose server stops first, or whose place goes to a newer
// connection first, is closed without an answer. A client address shut out
// for trying wrong addresses, or guessing beyond the bound for all
// addresses together, gets "429 Too Many Requests".
asio::awaitable<void> handle_web_connection(asio::ip::tcp::socket socket,
                                            asio::ip::tcp::endpoint peer,
                                            std::shared_ptr<WebHost> node, CancellationToken stop,
                                            std::shared_ptr<ClientLimits> limits,
                                            ConnectionSlot slot);

}  // namespace wf
