// The listening side: the accept loop and the greeting of every accepted
// connection (handshake as responder, "hello" within 10 s, version and block
// checks, "welcome"), after which a chat connection becomes the device's
// session.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "node/node.h"
#include "platform/tcp_listener.h"
#include "secure/frame.h"
#include "util/result.h"

namespace wf {

// This device's Hello for a connection of `kind`, from local_info().
Hello welcome_for(Node& node, ConnectionKind kind);

// Accepts connections until the node's stop signal, each handled by its own
// handle_incoming task. An accept error is dropped after a 100 ms pause.
asio::awaitable<void> accept_loop(std::shared_ptr<Node> node, asio::ip::tcp::acceptor listener);

// Greets one accepted connection in one of the node's greeting places
// (node/greeting_places.h); closes it silently when a newcomer makes it
// give way and on any misuse (no hello in time, another first frame, a
// greeting frame over kMaxGreetingFrame), answers a wrong protocol version
// with an "error" frame, refuses a blocked device's chat hello.
asio::awaitable<void> handle_incoming(std::shared_ptr<Node> node, asio::ip::tcp::socket socket);

}  // namespace wf
