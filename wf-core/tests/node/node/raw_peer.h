// A device of the test's own that greets a node and then sends and reads
// frames as it likes, for tests that need a peer doing what the node itself
// would not (sending again, leaving acks unread, odd frames). On a
// connection of kind transfer it is a hand-made sender: it offers files and
// sends their data in whatever pieces, order or amount the test chooses,
// down to a message cut short. Answering a node's connection, it is a
// receiver that takes whatever it is sent.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "async/race.h"
#include "node/node_fixture.h"
#include "node/session.h"
#include "platform/unique_fd.h"
#include "secure/channel.h"
#include "secure/crypto.h"
#include "secure/device_id.h"
#include "secure/sha256.h"
#include "store/ids_and_text.h"

namespace wf::testing_support {

// A peer on a fixed key (the same device on every connection), with a chat
// session once greet() has succeeded. Peers made with the same number are
// the same device; a peer of kind transfer greets for one transfer
// connection instead, on which it offers what it likes.
class RawPeer {
 public:
  // `n` makes the device: peers with different ones are different devices.
  explicit RawPeer(std::uint8_t n = 0, ConnectionKind kind = ConnectionKind::Chat) : kind_(kind) {
    key_[0] = 42;
    key_[1] = n;  // a byte that X25519 uses as it is
  }
  ~RawPeer() { close(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string id() const { return device_id_from_key(x25519_public_key(key_)); }

  // Connects to `to`, completes the handshake and the greeting (announcing
  // `name` and the peer's connection kind); false when any of it fails (a
  // node that is not there yet, or went away, or refused the greeting).
  asio::awaitable<bool> greet(RuntimeHandle rt, asio::ip::tcp::endpoint to,
                              std::string name = "raw") {
    close();
    asio::ip::tcp::socket socket(rt.executor());
    std::error_code ec;
    if (receive_buffer_ > 0 || segment_size_ > 0 || source_) {
      socket.open(asio::ip::tcp::v4(), ec);
      // Set before connecting, so that the window offered to the node is
      // small from the start.
      if (!ec && receive_buffer_ > 0) {
        socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer_), ec);
      }
      // Announced to the node in the first packet: the node's segments
      // toward the peer are no larger.
      if (!ec && segment_size_ > 0 &&
          ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment_size_,
                       sizeof segment_size_) != 0) {
        co_return false;
      }
      if (!ec && source_) socket.bind(asio::ip::tcp::endpoint(*source_, 0), ec);
      if (ec) co_return false;
    }
    co_await socket.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    raw_fd_.reset(::dup(socket.native_handle()));
    auto ch = co_await handshake(std::move(socket), true, key_);
    if (!ch) co_return false;
    channel_.emplace(std::move(*ch));
    Hello hello;
    hello.proto = kProtocolVersion;
    hello.kind = kind_;
    hello.name = std::move(name);
    Frame greeting = frame::Hello{hello};
    const bool sent = co_await send(std::move(greeting));
    if (!sent) co_return false;
    auto welcome = co_await next();
    co_return welcome&& std::holds_alternative<frame::Welcome>(*welcome);
  }

  // Accepts the next connection on `listener` and answers its greeting as
  // a device does ("welcome"); gives the greeting, or nothing when any of it
  // fails. Then it is the receiving side of a transfer connection, or a
  // chat session, as the greeting says.
  asio::awaitable<std::optional<Hello>> answer(asio::ip::tcp::acceptor& listener) {
    close();
    std::error_code ec;
    asio::ip::tcp::socket socket =
        co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    raw_fd_.reset(::dup(socket.native_handle()));
    auto ch = co_await handshake(std::move(socket), false, key_);
    if (!ch) co_return std::nullopt;
    channel_.emplace(std::move(*ch));
    auto greeting = co_await next();
    const auto* hello = greeting ? std::get_if<frame::Hello>(&*greeting) : nullptr;
    if (hello == nullptr) co_return std::nullopt;
    Hello welcome;
    welcome.proto = kProtocolVersion;
    welcome.kind = hello->hello.kind;
    welcome.name = "raw";
    Frame answer = frame::Welcome{welcome};
    if (!co_await send(std::move(answer))) co_return std::nullopt;
    co_return hello->hello;
  }

  // Greets a node in this process and waits until it has registered the
  // session.
  asio::awaitable<bool> greet(RuntimeHandle rt, std::shared_ptr<Node> node) {
    if (!co_await greet(rt, loopback(*node))) co_return false;
    const std::string me = id();
    co_return co_await wait_until([&] { return has_session(*node, me); });
  }

  // The receive buffer of the next connections, in bytes; 0 (the default)
  // leaves the system's. A small one makes frames the peer does not read
  // back up into the node quickly.
  void limit_receive_buffer(int bytes) { receive_buffer_ = bytes; }

  // The largest segment the node may send on the next connections, in
  // bytes; 0 (the default) leaves the system's. The system sizes the
  // node's send buffer by its segments: small ones keep it small, so that
  // what the node writes and the peer does not read soon leaves the node
  // no room to write more, whatever the loopback's MTU.
  void limit_segment_size(int bytes) { segment_size_ = bytes; }

  // The address the next connections come from (any of 127.0.0.0/8 on
  // the loopback interface); the system's choice by default.
  void connect_from(asio::ip::address source) { source_ = std::move(source); }

  // The connection's socket (a duplicate of the channel's), for looking at
  // its state from outside the channel; -1 without a connection.
  int native_socket() const { return raw_fd_.get(); }

  // The connection once greeted, for the product's own sender to take
  // over (send_transfer, which takes its reader away).
  SecureChannel& channel() { return *channel_; }

  // Closes the connection, as a device does after the node's "bye".
  void close() {
    channel_.reset();
    raw_fd_.reset();
  }

  // Ends the connection with a reset rather than the end of the stream, as
  // a device that drops it does: the node's next write to it fails.
  void reset() {
    const linger at_once{1, 0};
    if (raw_fd_.get() >= 0) {
      (void)::setsockopt(raw_fd_.get(), SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
    }
    close();
  }

  asio::awaitable<bool> send(Frame frame) {
    co_return (co_await send_frame(channel_->writer, std::move(frame))).ok();
  }

  // Sends `data` as one message of raw file data.
  asio::awaitable<bool> send_data(Bytes data) {
    PlaintextBuffer& pt = channel_->writer.plaintext();
    pt.clear();
    pt.push_back(static_cast<std::uint8_t>(MessageType::FileData));
    pt.append(data);
    co_return (co_await write_noise_message(channel_->writer)).ok();
  }

  // Sends `text` as one piece of a frame: its last piece, or one with more
  // to come. The text of a frame may go out this way piece by piece as it
  // is made, however long it grows.
  asio::awaitable<bool> send_piece(std::string_view text, bool last) {
    PlaintextBuffer& out = channel_->writer.plaintext();
    out.clear();
    out.push_back(
        static_cast<std::uint8_t>(last ? MessageType::LastPiece : MessageType::MorePieces));
    out.append(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    co_return (co_await write_noise_message(channel_->writer)).ok();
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

  // The next frame; nothing at the end of the stream, on an error, or when
  // none came within `timeout`.
  asio::awaitable<std::optional<Frame>> next(Clock::duration timeout = std::chrono::seconds(10)) {
    auto got = co_await read_frame_timeout(channel_->reader, Clock::now() + timeout);
    if (!got || !std::holds_alternative<Frame>(*got)) co_return std::nullopt;
    co_return std::get<Frame>(std::move(*got));
  }

  // Whether the node ends the connection within `timeout`: true once the
  // stream ends or fails; false while frames or nothing keep coming.
  asio::awaitable<bool> closed_within(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto got = co_await read_frame_timeout(channel_->reader, deadline);
      if (!got || std::holds_alternative<Closed>(*got)) co_return true;
      if (std::holds_alternative<TimedOut>(*got)) co_return false;
    }
  }

  // Whether the node lets the connection go within `timeout`: closes its
  // socket, not only its sending direction. A few bytes it never reads
  // turn its close into a reset, which ends the connection on this side.
  // After this the connection is of no further use.
  asio::awaitable<bool> let_go_within(Clock::duration timeout) {
    const std::uint8_t unread[] = {0, 1, 0};
    (void)::send(raw_fd_.get(), unread, sizeof unread, MSG_NOSIGNAL | MSG_DONTWAIT);
    bool unreadable = false;
    const bool closed = co_await wait_until(
        [&] {
          tcp_info info{};
          socklen_t length = sizeof info;
          unreadable = ::getsockopt(raw_fd_.get(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0;
          return unreadable || info.tcpi_state == TCP_CLOSE;
        },
        timeout);
    co_return closed && !unreadable;
  }

  // ---- as a receiver, on a connection of kind transfer ----

  // Accepts an offer just read: "accept" with nothing resumed, then takes
  // every file's data without keeping it and answers each "done" with
  // "ok", until "complete". False when anything else comes, or nothing
  // within `timeout`.
  asio::awaitable<bool> take_files(const Offer& offer,
                                   Clock::duration timeout = std::chrono::seconds(30)) {
    Frame accept = frame::Accept{offer.tid, {}, {}};
    if (!co_await send(std::move(accept))) co_return false;
    for (;;) {
      auto got = co_await race(read_message(channel_->reader), Clock::now() + timeout);
      if (!got.finished() || !got.value()) co_return false;
      const auto* frame = std::get_if<Frame>(&*got.value());
      if (frame == nullptr) continue;  // file data
      if (std::holds_alternative<frame::Complete>(*frame)) co_return true;
      if (const auto* done = std::get_if<frame::Done>(frame)) {
        Frame ok = frame::Ok{offer.tid, done->idx};
        if (!co_await send(std::move(ok))) co_return false;
      } else if (!std::holds_alternative<frame::Begin>(*frame)) {
        co_return false;
      }
    }
  }

  // ---- as a sender, on a connection of kind transfer ----

  // An offer of one file `name` of `size` bytes.
  static Offer one_file_offer(std::string tid, std::string name, std::uint64_t size) {
    Offer o;
    o.tid = std::move(tid);
    o.tops = {OfferTop{name, false}};
    o.files = {OfferFile{std::move(name), size}};
    o.total = size;
    return o;
  }

  // Sends `offer` and gives the answer ("accept", "reject", "error"), or
  // nothing when none came within `timeout`.
  asio::awaitable<std::optional<Frame>> offer(Offer offer,
                                              Clock::duration timeout = std::chrono::seconds(30)) {
    Frame frame = frame::Offer{std::move(offer)};
    if (!co_await send(std::move(frame))) co_return std::nullopt;
    co_return co_await next(timeout);
  }

  // "begin" of file `idx` from `offset`.
  asio::awaitable<bool> begin(std::string tid, std::uint32_t idx, std::uint64_t offset = 0) {
    Frame frame = frame::Begin{std::move(tid), idx, offset};
    co_return co_await send(std::move(frame));
  }

  // `data` as file-data messages of at most kPieceSize bytes each.
  asio::awaitable<bool> data(Bytes data) {
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), kPieceSize);
      PlaintextBuffer& pt = channel_->writer.plaintext();
      pt.clear();
      pt.push_back(static_cast<std::uint8_t>(MessageType::FileData));
      pt.append(data.first(n));
      if (!(co_await write_noise_message(channel_->writer)).ok()) co_return false;
      data = data.subspan(n);
    }
    co_return true;
  }

  // One byte of file data every `every` until `stop` is set: the transfer
  // never goes silent for long, nor moves. `sent`, when given, counts the
  // bytes. False when a send failed.
  asio::awaitable<bool> trickle(std::shared_ptr<std::atomic<bool>> stop,
                                Clock::duration every = std::chrono::seconds(1),
                                std::shared_ptr<std::atomic<std::uint64_t>> sent = nullptr) {
    const std::uint8_t byte = 't';
    while (!*stop) {
      if (!co_await data(Bytes(&byte, 1))) co_return false;
      if (sent) ++*sent;
      co_await sleep_for(every);
    }
    co_return true;
  }

  // "done" of file `idx` with the SHA-256 of `whole` (the file's bytes).
  asio::awaitable<bool> done(std::string tid, std::uint32_t idx, Bytes whole) {
    Frame frame = frame::Done{std::move(tid), idx, hex_encode(sha256(whole))};
    co_return co_await send(std::move(frame));
  }

  // Bytes straight onto the connection, outside the message layer: the
  // start of a message that never ends, or garbage. After this the
  // channel's own writes no longer make sense to the node.
  bool write_raw(Bytes bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(raw_fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The channel made the socket non-blocking: wait for room.
        pollfd room{raw_fd_.get(), POLLOUT, 0};
        if (::poll(&room, 1, 10'000) != 1) return false;
        continue;
      }
      if (n <= 0) return false;
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The length of the largest message, then only `body` bytes of it: the
  // node waits inside a message for the rest.
  bool cut_message_short(std::size_t body = 100) {
    std::vector<std::uint8_t> start(2 + body, 0x5a);
    start[0] = start[1] = 0xff;
    return write_raw(Bytes(start.data(), start.size()));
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
  ConnectionKind kind_;
  int receive_buffer_ = 0;
  int segment_size_ = 0;
  std::optional<asio::ip::address> source_;
  std::optional<SecureChannel> channel_;
  platform::UniqueFd raw_fd_;  // the connection's socket, for write_raw
};

}  // namespace wf::testing_support
