#include "node/listener.h"

#include <chrono>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "node/incoming_offers.h"
#include "node/scheduler.h"
#include "node/session.h"
#include "secure/channel.h"

namespace wf {

namespace {

constexpr std::chrono::seconds kHelloTimeout{10};
constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// One of the node's places for a connection being greeted, held from the
// handshake to the welcome: connections beyond max_greetings at once are
// closed, so that a burst of connections that say nothing holds no more
// than that many.
class GreetingSlot {
 public:
  explicit GreetingSlot(Node& node) : node_(node) {
    taken_ = node_.greetings.fetch_add(1) < node_.options.max_greetings;
    if (!taken_) node_.greetings.fetch_sub(1);
  }
  GreetingSlot(const GreetingSlot&) = delete;
  GreetingSlot& operator=(const GreetingSlot&) = delete;
  ~GreetingSlot() { release(); }

  bool taken() const { return taken_; }
  void release() {
    if (taken_) node_.greetings.fetch_sub(1);
    taken_ = false;
  }

 private:
  Node& node_;
  bool taken_ = false;
};

}  // namespace

Result<asio::ip::tcp::acceptor> bind_tcp_listener(const asio::any_io_executor& executor,
                                                  std::uint16_t port) {
  asio::ip::tcp::acceptor acceptor(executor);
  asio::error_code ec;
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::from_errno(ec.value());
  return acceptor;
}

asio::awaitable<Result<asio::ip::tcp::socket>> accept_connection(asio::ip::tcp::acceptor& listener) {
  asio::error_code ec;
  asio::ip::tcp::socket socket =
      co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error::from_errno(ec.value());
  co_return std::move(socket);
}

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
      co_await sleep_for(kAcceptErrorPause);
      continue;
    }
    node->spawn(handle_incoming(node, std::move(*accepted.value())));
  }
  // The listener closes here, releasing the port.
}

asio::awaitable<void> handle_incoming(std::shared_ptr<Node> node, asio::ip::tcp::socket socket) {
  GreetingSlot slot(*node);
  if (!slot.taken()) co_return;  // too many at once: closed unanswered
  auto channel = co_await handshake(std::move(socket), /*initiator=*/false,
                                    node->identity.private_key);
  if (!channel) co_return;
  if (channel->peer_id == node->identity.device_id) co_return;

  channel->reader.limit_frames(kMaxGreetingFrame);
  auto first = co_await read_frame_timeout(channel->reader, Clock::now() + kHelloTimeout);
  if (!first || !std::holds_alternative<Frame>(*first)) co_return;
  auto* hello_frame = std::get_if<frame::Hello>(&std::get<Frame>(*first));
  if (hello_frame == nullptr) co_return;
  const Hello hello = std::move(hello_frame->hello);

  if (hello.proto != kProtocolVersion) {
    Frame refusal = frame::Error{"version", "protocol version " +
                                                std::to_string(kProtocolVersion) + " required"};
    (void)co_await send_frame(channel->writer, std::move(refusal));
    co_return;
  }
  const std::string peer_id = channel->peer_id;
  if (hello.kind == ConnectionKind::Chat && is_blocked(*node, peer_id)) co_return;

  Frame welcome = frame::Welcome{welcome_for(*node, hello.kind)};
  if (!co_await send_frame(channel->writer, std::move(welcome))) co_return;

  slot.release();
  channel->reader.limit_frames(kMaxFrameSize);
  remember_peer(*node, peer_id, hello, channel->peer_address.address());
  if (hello.kind == ConnectionKind::Chat) {
    start_session(node, peer_id, std::move(*channel), /*dialled=*/false);
    co_return;
  }
  co_await handle_incoming_transfer(node, std::move(*channel), hello);
}

}  // namespace wf
