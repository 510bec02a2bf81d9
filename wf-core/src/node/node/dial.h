// The dialling side of every connection: TCP connect within 4 s, the
// handshake as initiator, the identity checks, our "hello" and the peer's
// "welcome" within 10 s. connect_peer makes a chat session of it.
//
// Failures are texts (an Error without causes): "connection timed out",
// "that address is this device", "a different device answered at that
// address", "no answer from the other device", "already connecting", the
// handshake's own texts and the system's connect errors.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "node/node.h"
#include "secure/channel.h"

namespace wf {

struct DialledPeer {
  SecureChannel channel;
  Hello hello;  // from the peer's "welcome"
};

// "1.2.3.4:47821", or "[::1]:47821" for IPv6.
std::string endpoint_text(const asio::ip::tcp::endpoint& address);

// Dials exactly `address` (never resolves a name). With `expected_id`, the
// device that answers must be that one. Changes no node state.
asio::awaitable<Result<DialledPeer>> dial_peer(asio::ip::tcp::endpoint address,
                                               std::shared_ptr<Node> node,
                                               std::optional<std::string> expected_id,
                                               ConnectionKind kind);

// Dials a chat connection unless the same target is being dialled already
// ("already connecting"; the key is the expected id, else the address
// text), then records the device and starts the session. Succeeds also when
// start_session does not register it (a blocked device, a lost tie-break).
asio::awaitable<Status> connect_peer(asio::ip::tcp::endpoint address, std::shared_ptr<Node> node,
                                     std::optional<std::string> expected_id);

}  // namespace wf
