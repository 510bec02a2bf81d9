/*
 * Takes in connections, greets each in a task of its own and hands it on as a chat session or a
 * transfer. accept_loop spawns one handle_incoming per socket, so a slow peer does not hold up the
 * next accept. handle_incoming races greet_incoming against the loss of its greeting place, and
 * only a finished greeting is recorded and passed on. Until the welcome is out the reader keeps to
 * the greeting frame limit; the full limit applies from then on.
 */
#include "node/listener.h"

#include <chrono>
#include <optional>

#include "node/incoming_offers.h"
#include "node/scheduler.h"
#include "node/session.h"
#include "secure/channel.h"

namespace wf {

namespace {

constexpr std::chrono::seconds kHelloTimeout{10};
constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// A connection greeted up to its welcome.
struct Greeted {
  SecureChannel channel;
  Hello hello;
};

// The greeting of one accepted connection: handshake, hello, version and
// block checks, welcome. Nothing when the connection is to be closed.
asio::awaitable<std::optional<Greeted>> greet_incoming(std::shared_ptr<Node> node,
                                                       asio::ip::tcp::socket socket) {
  auto channel =
      co_await handshake(std::move(socket), /*initiator=*/false, node->identity.private_key);
  if (!channel) co_return std::nullopt;
  channel->reader.share_frame_memory(node->frame_memory);
  if (channel->peer_id == node->identity.device_id) co_return std::nullopt;

  channel->reader.limit_frames(kMaxGreetingFrame);
  // The time counts from the end of the handshake, not from the accept: a handshake that took 3 s
  // leaves the hello until 13 s.
  auto first = co_await read_frame_timeout(channel->reader, Clock::now() + kHelloTimeout);
  if (!first || !std::holds_alternative<Frame>(*first)) co_return std::nullopt;
  auto* hello_frame = std::get_if<frame::Hello>(&std::get<Frame>(*first));
  if (hello_frame == nullptr) co_return std::nullopt;
  Hello hello = std::move(hello_frame->hello);

  if (hello.proto != kProtocolVersion) {
    Frame refusal = frame::Error{
        "version", "protocol version " + std::to_string(kProtocolVersion) + " required"};
    (void)co_await send_frame(channel->writer, std::move(refusal));
    co_return std::nullopt;
  }
  // Only chat is refused here; a blocked device's transfer still gets its welcome and goes on to
  // handle_incoming_transfer.
  if (hello.kind == ConnectionKind::Chat && is_blocked(*node, channel->peer_id)) {
    co_return std::nullopt;
  }
  Frame welcome = frame::Welcome{welcome_for(*node, hello.kind)};
  if (!co_await send_frame(channel->writer, std::move(welcome))) co_return std::nullopt;
  co_return Greeted{std::move(*channel), std::move(hello)};
}

}  // namespace

Hello welcome_for(Node& node, ConnectionKind kind) {
  LocalInfo info = local_info(node);
  Hello hello;
  hello.proto = kProtocolVersion;
  hello.kind = kind;
  hello.name = std::move(info.name);
  hello.tech = std::move(info.tech);
  hello.os = std::move(info.os);
  hello.dev = info.dev;
  hello.ver = std::move(info.ver);
  hello.port = info.port;
  return hello;
}

asio::awaitable<void> accept_loop(std::shared_ptr<Node> node, asio::ip::tcp::acceptor listener) {
  for (;;) {
    auto accepted = co_await race(accept_connection(listener), node->shutdown);
    if (accepted.cancelled()) break;
    if (!accepted.has_value()) break;
    if (!accepted.value()) {
      // An error that persists, such as having no free descriptors, would otherwise make this loop
      // spin.
      co_await sleep_for(kAcceptErrorPause);
      continue;
    }
    node->spawn(handle_incoming(node, std::move(*accepted.value())));
  }
  // The listener closes here, releasing the port.
}

asio::awaitable<void> handle_incoming(std::shared_ptr<Node> node, asio::ip::tcp::socket socket) {
  asio::error_code ec;
  // Read before the socket is moved into the greeting; if the peer is already gone this fails and
  // no place is taken.
  const asio::ip::address from = socket.remote_endpoint(ec).address();
  if (ec) co_return;
  GreetingPlaces::Place place = node->greetings.take(from);
  // A greeting that a newcomer made give way ends here, closing its
  // connection; one that got through its welcome meanwhile goes on.
  auto raced = co_await race(greet_incoming(node, std::move(socket)), place.given_way());
  if (!raced.has_value() || !raced.value()) co_return;
  // Given back before the session or transfer starts, since a long transfer would otherwise keep
  // its place from new greetings.
  place.release();
  Greeted& greeted = *raced.value();
  SecureChannel& channel = greeted.channel;
  // A copy, because the channel that owns the original is moved away below.
  const std::string peer_id = channel.peer_id;
  channel.reader.limit_frames(kMaxFrameSize);
  remember_peer(*node, peer_id, greeted.hello, channel.peer_address.address());
  if (greeted.hello.kind == ConnectionKind::Chat) {
    start_session(node, peer_id, std::move(channel), /*dialled=*/false);
    co_return;
  }
  co_await handle_incoming_transfer(node, std::move(channel), greeted.hello);
}

}  // namespace wf
