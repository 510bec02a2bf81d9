// The encrypted message layer as a peer may drive it after a real Noise XX
// handshake: the bytes arrive on a loopback TCP connection and the reader
// half reads messages until the stream ends or it refuses one.
//
// The first input byte picks what the rest is. Even: raw wire bytes, as a
// peer that ignores the protocol would send them. Odd: a list of messages,
// each a 2-byte length, a type byte and a payload, sealed with the
// handshake's real key and counter, so that the pieces of a frame, file
// data and unknown types reach the frame assembly behind the decryption.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "secure/channel.h"
#include "secure/crypto.h"
#include "secure/noise.h"

namespace {

using asio::ip::tcp;

// Runs the XX handshake between two in-memory sides and gives the
// initiator's transport keys: the fuzzed peer sends with keys.send, the
// reader under test opens with it.
wf::TransportKeys real_handshake() {
  const wf::Key32 a = *wf::generate_x25519_private_key();
  const wf::Key32 b = *wf::generate_x25519_private_key();
  const wf::Bytes prologue(reinterpret_cast<const std::uint8_t*>(wf::kPrologue.data()),
                           wf::kPrologue.size());
  wf::HandshakeState initiator({.initiator = true, .static_private = a, .prologue = prologue});
  wf::HandshakeState responder({.initiator = false, .static_private = b, .prologue = prologue});
  std::vector<std::uint8_t> message(wf::kNoiseMaxMessage);
  std::vector<std::uint8_t> payload(wf::kNoiseMaxMessage);
  wf::HandshakeState* sides[2] = {&initiator, &responder};
  for (int step = 0; step < 3; ++step) {
    wf::HandshakeState& writer = *sides[step % 2];
    wf::HandshakeState& reader = *sides[1 - step % 2];
    wf::Result<std::size_t> n = writer.write_message({}, message);
    if (!n) std::abort();
    if (!reader.read_message(wf::Bytes(message.data(), *n), payload)) std::abort();
  }
  if (!initiator.is_finished() || !responder.is_finished()) std::abort();
  return initiator.split();
}

std::vector<std::uint8_t> sealed_messages(const wf::Key32& key, const std::uint8_t* data,
                                          std::size_t size) {
  wf::TransportCipher cipher(key, wf::ChaChaPoly::Direction::Seal);
  std::vector<std::uint8_t> wire;
  std::vector<std::uint8_t> box(wf::kNoiseMaxMessage);
  std::uint64_t counter = 0;
  std::size_t at = 0;
  while (at + 2 <= size) {
    std::size_t length = (std::size_t(data[at]) << 8 | data[at + 1]) % 4096;
    at += 2;
    length = std::min(length, size - at);
    wf::Result<std::size_t> sealed =
        cipher.encrypt(counter++, wf::Bytes(data + at, length), box.data());
    if (!sealed) std::abort();
    at += length;
    wire.push_back(std::uint8_t(*sealed >> 8));
    wire.push_back(std::uint8_t(*sealed));
    wire.insert(wire.end(), box.begin(), box.begin() + std::ptrdiff_t(*sealed));
  }
  return wire;
}

asio::awaitable<void> read_all(wf::SecureReader& reader) {
  for (;;) {
    wf::Result<wf::ChannelMessage> message = co_await wf::read_message(reader);
    if (!message || std::holds_alternative<wf::Closed>(*message)) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const wf::TransportKeys keys = real_handshake();
  static asio::io_context io;
  static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (size == 0) return 0;

  const std::vector<std::uint8_t> wire = (data[0] & 1)
                                             ? sealed_messages(keys.send, data + 1, size - 1)
                                             : std::vector<std::uint8_t>(data + 1, data + size);

  tcp::socket peer(io);
  peer.connect(acceptor.local_endpoint());
  wf::SecureReader reader(acceptor.accept(), keys.send);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(peer, asio::buffer(wire), asio::use_awaitable);
        peer.shutdown(tcp::socket::shutdown_send);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await read_all(reader);
        // A reader that refused a message reads no more: end a write that
        // waits for room.
        peer.close();
      },
      asio::detached);
  io.restart();
  io.run();
  return 0;
}
