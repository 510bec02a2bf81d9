/*
 * Makes outgoing connections in two layers. dial_peer connects, runs the handshake, checks who
 * answered and trades a hello for a welcome, with every failure returned as an error; the channel
 * it yields is ready for use. connect_peer wraps it for chat: it claims a key so that the same
 * target is not dialled twice at once, then records the device and hands the channel to a session.
 */
#include "node/dial.h"

#include <chrono>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "node/listener.h"
#include "node/session.h"

namespace wf {

namespace {

constexpr std::chrono::seconds kConnectTimeout{4};
constexpr std::chrono::seconds kWelcomeTimeout{10};

asio::awaitable<Status> connect_socket(asio::ip::tcp::socket& socket,
                                       asio::ip::tcp::endpoint address) {
  asio::error_code ec;
  co_await socket.async_connect(address, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error::from_errno(ec.value());
  co_return Status();
}

Error dial_error(std::string text, ErrorKind kind = ErrorKind::Other) {
  return Error(std::move(text), kind);
}

}  // namespace

std::string endpoint_text(const asio::ip::tcp::endpoint& address) {
  // Appended piece by piece: g++ 12 warns (-Wrestrict, wrongly) about the
  // same text built with operator+.
  const bool v6 = address.address().is_v6();
  std::string text;
  if (v6) text += '[';
  text += address.address().to_string();
  if (v6) text += ']';
  text += ':';
  text += std::to_string(address.port());
  return text;
}

asio::awaitable<Result<DialledPeer>> dial_peer(asio::ip::tcp::endpoint address,
                                               std::shared_ptr<Node> node,
                                               std::optional<std::string> expected_id,
                                               ConnectionKind kind) {
  asio::ip::tcp::socket socket(node->runtime.executor());
  // Two results are nested here: finished() is false when the time limit won, and then there is no
  // value to read; a finished race still holds a Status that can be a connect error.
  auto connected = co_await race(connect_socket(socket, address), kConnectTimeout);
  if (!connected.finished()) co_return dial_error("connection timed out", ErrorKind::TimedOut);
  if (!connected.value()) co_return std::move(connected.value()).error();

  auto channel =
      co_await handshake(std::move(socket), /*initiator=*/true, node->identity.private_key);
  if (!channel) co_return std::move(channel).error();
  channel->reader.share_frame_memory(node->frame_memory);
  // Tested before the expected id, so dialling our own address is reported as such even when
  // another device was expected there.
  if (channel->peer_id == node->identity.device_id) {
    co_return dial_error("that address is this device");
  }
  if (expected_id && channel->peer_id != *expected_id) {
    co_return dial_error("a different device answered at that address");
  }

  Frame hello = frame::Hello{welcome_for(*node, kind)};
  // Sent only after both identity checks, so a device that is not the wanted one never receives
  // our hello.
  if (Status sent = co_await send_frame(channel->writer, std::move(hello)); !sent) {
    co_return std::move(sent).error();
  }

  // The greeting limit covers just the answer. It is replaced by kMaxFrameSize before the channel
  // is handed over, because the caller goes on reading from this same reader.
  channel->reader.limit_frames(kMaxGreetingFrame);
  auto answer = co_await read_frame_timeout(channel->reader, Clock::now() + kWelcomeTimeout);
  if (!answer) co_return std::move(answer).error();
  channel->reader.limit_frames(kMaxFrameSize);
  // Whatever is neither a refusal nor a welcome with our protocol version falls through to the
  // last return: an answer that holds no frame, another kind of frame, or a welcome of a different
  // version.
  if (Frame* frame = std::get_if<Frame>(&*answer)) {
    if (auto* welcome = std::get_if<frame::Welcome>(frame)) {
      if (welcome->hello.proto == kProtocolVersion) {
        Hello peer_hello = std::move(welcome->hello);
        co_return DialledPeer{std::move(*channel), std::move(peer_hello)};
      }
    } else if (auto* refusal = std::get_if<frame::Error>(frame)) {
      // Shown to the user: bounded like any other text a peer announces.
      co_return dial_error(bound_announced(refusal->message));
    }
  }
  co_return dial_error("no answer from the other device");
}

asio::awaitable<Status> connect_peer(asio::ip::tcp::endpoint address, std::shared_ptr<Node> node,
                                     std::optional<std::string> expected_id) {
  DialClaim key(node->devices, expected_id ? *expected_id : endpoint_text(address));
  // Reached before any socket is opened, so the second of two dials with the same key costs no
  // connection.
  if (!key.claimed()) co_return dial_error("already connecting");

  auto dialled = co_await dial_peer(address, node, expected_id, ConnectionKind::Chat);
  // Given back as soon as the dial is over and before its result is looked at, so a failed dial
  // can be repeated at once and the session start does not run under the key.
  key.release();
  if (!dialled) co_return std::move(dialled).error();

  // A copy, since the channel that holds the id is moved away in the call that starts the session.
  const std::string peer_id = dialled->channel.peer_id;
  remember_peer(*node, peer_id, dialled->hello, address.address());
  start_session(node, peer_id, std::move(dialled->channel), /*dialled=*/true);
  co_return Status();
}

}  // namespace wf
