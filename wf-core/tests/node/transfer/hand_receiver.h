// A receiving device of the test's own: it listens on 127.0.0.1, greets
// whoever dials it, and hands each transfer connection to the test together
// with the offer it carries, to be answered by hand (odd answers, a cancel
// and a close at a chosen moment). Chat connections are greeted and then
// left alone.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "async/guarded.h"
#include "async/queue.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "node/node.h"
#include "node/node_fixture.h"
#include "secure/channel.h"
#include "secure/crypto.h"
#include "secure/device_id.h"

namespace wf::testing_support {

class HandReceiver {
 public:
  // A transfer connection, greeted, with the offer it opened with.
  struct Incoming {
    SecureChannel channel;
    Offer offer;
  };

  // With a `receive_buffer` (in bytes; the system may round it up), each
  // connection takes in only that much that the test has not read yet:
  // the rest of what the device sends waits in the device's own socket.
  explicit HandReceiver(RuntimeHandle rt, std::optional<int> receive_buffer = std::nullopt)
      : acceptor_(rt.executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    // Connections take the listener's buffer size as they are accepted.
    if (receive_buffer) {
      acceptor_.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    }
    key_[0] = 99;
    auto [sender, receiver] = make_queue<Incoming>();
    incoming_.emplace(std::move(receiver));
    loop_.emplace(
        rt.spawn(accept_loop(rt, std::move(acceptor_), key_, port(), std::move(sender), chats_)));
  }
  HandReceiver(const HandReceiver&) = delete;
  HandReceiver& operator=(const HandReceiver&) = delete;
  // Stops listening and drops every connection. REQUIRES: the runtime
  // still runs.
  ~HandReceiver() {
    loop_->abort();
    chats_->with([](std::vector<SecureChannel>& held) { held.clear(); });
  }

  std::string id() const { return device_id_from_key(x25519_public_key(key_)); }
  std::uint16_t port() const { return port_; }

  // Saves this device in `node`, reachable at its address.
  void save_in(Node& node) const {
    save_device(node, id(), saved_device("hand", "127.0.0.1", port_));
  }

  // The next transfer connection; nothing when none came in time.
  asio::awaitable<std::optional<Incoming>> next_transfer(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto got = co_await race(incoming_->recv(), timeout);
    if (!got.finished() || !got.value()) co_return std::nullopt;
    co_return std::move(*got.value());
  }

  // The next frame of `channel`; nothing at its end, on an error, or when
  // none came within 10 s.
  static asio::awaitable<std::optional<Frame>> next_frame(SecureChannel& channel) {
    auto got = co_await read_frame_timeout(channel.reader, Clock::now() + std::chrono::seconds(10));
    if (!got || !std::holds_alternative<Frame>(*got)) co_return std::nullopt;
    co_return std::get<Frame>(std::move(*got));
  }

  // The next message of `channel`, file data included; an error when none
  // came within the tests' patience, as on any other failure.
  static asio::awaitable<Result<ChannelMessage>> next_message(SecureChannel& channel) {
    auto got = co_await race(read_message(channel.reader), testing::kPatience);
    if (!got.finished()) co_return Error("no message within the tests' patience");
    co_return std::move(got.value());
  }

  static asio::awaitable<bool> send(SecureChannel& channel, Frame frame) {
    co_return (co_await send_frame(channel.writer, std::move(frame))).ok();
  }

 private:
  using Chats = std::shared_ptr<Guarded<std::vector<SecureChannel>>>;

  static asio::awaitable<void> greet(asio::ip::tcp::socket socket, Key32 key, std::uint16_t port,
                                     QueueSender<Incoming> out, Chats chats) {
    auto channel = co_await handshake(std::move(socket), false, key);
    if (!channel) co_return;
    auto hello =
        co_await read_frame_timeout(channel->reader, Clock::now() + std::chrono::seconds(10));
    if (!hello || !std::holds_alternative<Frame>(*hello)) co_return;
    const auto* greeting = std::get_if<frame::Hello>(&std::get<Frame>(*hello));
    if (greeting == nullptr) co_return;
    Hello mine;
    mine.proto = kProtocolVersion;
    mine.kind = greeting->hello.kind;
    mine.name = mine.tech = "hand";
    mine.port = port;
    Frame welcome = frame::Welcome{mine};
    if (!co_await send_frame(channel->writer, std::move(welcome))) co_return;
    if (greeting->hello.kind == ConnectionKind::Chat) {
      chats->with([&](std::vector<SecureChannel>& held) { held.push_back(std::move(*channel)); });
      co_return;
    }
    auto first =
        co_await read_frame_timeout(channel->reader, Clock::now() + std::chrono::seconds(10));
    if (!first || !std::holds_alternative<Frame>(*first)) co_return;
    auto* offer = std::get_if<frame::Offer>(&std::get<Frame>(*first));
    if (offer == nullptr) co_return;
    out.send(Incoming{std::move(*channel), std::move(offer->offer)});
  }

  static asio::awaitable<void> accept_loop(RuntimeHandle rt, asio::ip::tcp::acceptor acceptor,
                                           Key32 key, std::uint16_t port, QueueSender<Incoming> out,
                                           Chats chats) {
    std::vector<TaskHandle<void>> greetings;
    struct AbortAll {
      std::vector<TaskHandle<void>>& tasks;
      ~AbortAll() {
        for (auto& t : tasks) t.abort();
      }
    } abort_all{greetings};
    for (;;) {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      greetings.push_back(rt.spawn(greet(std::move(socket), key, port, out, chats)));
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  const std::uint16_t port_ = acceptor_.local_endpoint().port();
  Key32 key_{};
  Chats chats_ = std::make_shared<Guarded<std::vector<SecureChannel>>>();
  std::optional<QueueReceiver<Incoming>> incoming_;
  std::optional<TaskHandle<void>> loop_;
};

}  // namespace wf::testing_support
