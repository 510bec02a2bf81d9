// A device of the test's own that greets a node and then sends and reads
// frames as it likes, for tests that need a peer doing what the node itself
// would not (sending again, leaving acks unread, odd frames).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "node/node_fixture.h"
#include "node/session.h"
#include "secure/channel.h"
#include "secure/crypto.h"
#include "secure/device_id.h"

namespace wf::testing_support {

// A peer on a fixed key (the same device on every connection), with a chat
// session once greet() has succeeded.
class RawPeer {
 public:
  // `n` makes the device: peers with different ones are different devices.
  explicit RawPeer(std::uint8_t n = 0) {
    key_[0] = 42;
    key_[1] = n;  // a byte that X25519 uses as it is
  }

  std::string id() const { return device_id_from_key(x25519_public_key(key_)); }

  // Connects to `to`, completes the handshake and the greeting (announcing
  // `name`); false when any of it fails (a node that is not there yet, or
  // went away, or refused the greeting).
  asio::awaitable<bool> greet(RuntimeHandle rt, asio::ip::tcp::endpoint to,
                              std::string name = "raw") {
    channel_.reset();
    asio::ip::tcp::socket socket(rt.executor());
    std::error_code ec;
    if (receive_buffer_ > 0 || source_) {
      socket.open(asio::ip::tcp::v4(), ec);
      // Set before connecting, so that the window offered to the node is
      // small from the start.
      if (!ec && receive_buffer_ > 0) {
        socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer_), ec);
      }
      if (!ec && source_) socket.bind(asio::ip::tcp::endpoint(*source_, 0), ec);
      if (ec) co_return false;
    }
    co_await socket.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    auto ch = co_await handshake(std::move(socket), true, key_);
    if (!ch) co_return false;
    channel_.emplace(std::move(*ch));
    Hello hello;
    hello.proto = kProtocolVersion;
    hello.name = std::move(name);
    Frame greeting = frame::Hello{hello};
    const bool sent = co_await send(std::move(greeting));
    if (!sent) co_return false;
    auto welcome = co_await next();
    co_return welcome && std::holds_alternative<frame::Welcome>(*welcome);
  }

  // Greets a node in this process and waits until it has registered the
  // session.
  asio::awaitable<bool> greet(RuntimeHandle rt, std::shared_ptr<Node> node) {
    if (!co_await greet(rt, loopback(*node))) co_return false;
    const std::string me = id();
    co_return co_await eventually([&] { return has_session(*node, me); });
  }

  // The receive buffer of the next connections, in bytes; 0 (the default)
  // leaves the system's. A small one makes frames the peer does not read
  // back up into the node quickly.
  void limit_receive_buffer(int bytes) { receive_buffer_ = bytes; }

  // The address the next connections come from (any of 127.0.0.0/8 on
  // the loopback interface); the system's choice by default.
  void connect_from(asio::ip::address source) { source_ = std::move(source); }

  // Closes the connection, as a device does after the node's "bye".
  void close() { channel_.reset(); }

  asio::awaitable<bool> send(Frame frame) {
    co_return (co_await send_frame(channel_->writer, std::move(frame))).ok();
  }

  // Sends `count` full pieces of a frame and never its last one, as a peer
  // does that makes the node hold them; false when the node refused them
  // or closed the connection.
  asio::awaitable<bool> send_unfinished_frame(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      PlaintextBuffer& out = channel_->writer.plaintext();
      out.push_back(static_cast<std::uint8_t>(MessageType::MorePieces));
      for (std::uint8_t& b : out.extend(kPieceSize)) b = ' ';
      if (!co_await write_noise_message(channel_->writer)) co_return false;
    }
    co_return true;
  }

  // Sends `frames` in order, then reads the next "ack": its mid, or empty
  // when a send failed or another frame came.
  asio::awaitable<std::string> send_then_ack(std::vector<Frame> frames) {
    for (Frame& frame : frames) {
      if (!co_await send(std::move(frame))) co_return "";
    }
    co_return co_await next_ack();
  }

  // The next frame; nothing at the end of the stream or on an error.
  asio::awaitable<std::optional<Frame>> next() {
    using namespace std::chrono_literals;
    auto got = co_await read_frame_timeout(channel_->reader, Clock::now() + 10s);
    if (!got || !std::holds_alternative<Frame>(*got)) co_return std::nullopt;
    co_return std::get<Frame>(std::move(*got));
  }

  // Acknowledges each of the next `count` messages as soon as it is read;
  // false when another frame or nothing came.
  asio::awaitable<bool> ack_messages(int count) {
    for (int i = 0; i < count; ++i) {
      auto frame = co_await next();
      const auto* msg = frame ? std::get_if<frame::Msg>(&*frame) : nullptr;
      if (msg == nullptr) co_return false;
      Frame ack = frame::Ack{msg->mid};
      if (!co_await send(std::move(ack))) co_return false;
    }
    co_return true;
  }

  // The mid of the next "ack"; empty when another frame or nothing came.
  asio::awaitable<std::string> next_ack() {
    auto frame = co_await next();
    const auto* ack = frame ? std::get_if<frame::Ack>(&*frame) : nullptr;
    co_return ack ? ack->mid : "";
  }

 private:
  Key32 key_{};
  int receive_buffer_ = 0;
  std::optional<asio::ip::address> source_;
  std::optional<SecureChannel> channel_;
};

}  // namespace wf::testing_support
