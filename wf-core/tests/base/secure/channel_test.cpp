#include "secure/channel.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <limits>
#include <thread>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "async/race.h"
#include "loopback.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"
#include "secure/device_id.h"
#include "secure/noise.h"
#include "wait_until.h"

namespace wf {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using testing::loopback_pair;
using testing::run_all;
using testing::spawn;
using Clock = std::chrono::steady_clock;

const Key32 kKeyA = {0xa1, 0xa2, 0xa3};
const Key32 kKeyB = {0xb1, 0xb2, 0xb3};
// The transport key of the tests that build the wire by hand.
const Key32 kWireKey = {0x77};

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::string error_text(const Error& e) {
  const char* kind = "other";
  switch (e.kind()) {
    case ErrorKind::InvalidData: kind = "invalid data"; break;
    case ErrorKind::UnexpectedEof: kind = "unexpected eof"; break;
    case ErrorKind::TimedOut: kind = "timed out"; break;
    default: break;
  }
  return std::string("error (") + kind + "): " + e.message();
}

std::string outcome(const Result<ChannelMessage>& r) {
  if (!r) return error_text(r.error());
  if (const auto* f = std::get_if<Frame>(&*r)) return "frame " + frame_to_json(*f);
  if (const auto* d = std::get_if<FileData>(&*r)) {
    return "file " + std::string(d->bytes.begin(), d->bytes.end());
  }
  return "closed";
}

std::string outcome(const Result<std::optional<Frame>>& r) {
  if (!r) return error_text(r.error());
  return *r ? "frame " + frame_to_json(**r) : "closed";
}

// A msg frame whose JSON text is exactly `size` bytes.
Frame msg_of_json_size(std::size_t size) {
  const std::size_t overhead = frame_to_json(frame::Msg{"m", "", 0}).size();
  return frame::Msg{"m", std::string(size - overhead, 'a'), 0};
}

// Builds what a peer's writer half puts on the wire, message by message.
class Wire {
 public:
  // Seals a plaintext with the next nonce, or with `nonce`.
  Wire& plaintext(const std::vector<std::uint8_t>& p, std::optional<std::uint64_t> nonce = {}) {
    std::vector<std::uint8_t> sealed(p.size() + kAeadTagSize);
    const std::uint64_t n = nonce ? *nonce : next_++;
    EXPECT_TRUE(cipher_.encrypt(n, p, sealed.data()).ok());
    bytes_.push_back(static_cast<std::uint8_t>(sealed.size() >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(sealed.size()));
    bytes_.insert(bytes_.end(), sealed.begin(), sealed.end());
    return *this;
  }
  Wire& message(MessageType type, std::string_view payload,
                std::optional<std::uint64_t> nonce = {}) {
    std::vector<std::uint8_t> p(1 + payload.size());
    p[0] = static_cast<std::uint8_t>(type);
    std::copy(payload.begin(), payload.end(), p.begin() + 1);
    return plaintext(p, nonce);
  }
  Wire& frame(const Frame& f) { return message(MessageType::LastPiece, frame_to_json(f)); }
  // `text` as the pieces of one frame, as a writer cuts it.
  Wire& pieces(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); at += kPieceSize) {
      const bool last = at + kPieceSize >= text.size();
      message(last ? MessageType::LastPiece : MessageType::MorePieces, text.substr(at, kPieceSize));
    }
    return *this;
  }
  Wire& raw(const std::vector<std::uint8_t>& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  TransportCipher cipher_{kWireKey, ChaChaPoly::Direction::Seal};
  std::uint64_t next_ = 0;
  std::vector<std::uint8_t> bytes_;
};

// A message as the peer's reader finds it: its wire length and plaintext.
struct Opened {
  std::size_t length;
  std::vector<std::uint8_t> plaintext;
};

std::vector<Opened> open_all(const std::vector<std::uint8_t>& wire, const Key32& key) {
  TransportCipher cipher(key, ChaChaPoly::Direction::Open);
  std::vector<Opened> out;
  std::size_t pos = 0;
  for (std::uint64_t nonce = 0; pos + 2 <= wire.size(); ++nonce) {
    const std::size_t length = (std::size_t{wire[pos]} << 8) | wire[pos + 1];
    EXPECT_LE(pos + 2 + length, wire.size());
    std::vector<std::uint8_t> p(length);
    auto n = cipher.decrypt(nonce, Bytes(wire.data() + pos + 2, length), p.data());
    EXPECT_TRUE(n.ok());
    p.resize(n.ok() ? *n : 0);
    out.push_back({length, std::move(p)});
    pos += 2 + length;
  }
  EXPECT_EQ(pos, wire.size());
  return out;
}

awaitable<void> write_and_close(tcp::socket socket, std::vector<std::uint8_t> bytes) {
  co_await asio::async_write(socket, asio::buffer(bytes), use_awaitable);
  socket.shutdown(tcp::socket::shutdown_send);
}

awaitable<void> read_to_end(tcp::socket socket, std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf),
                                                   asio::experimental::as_tuple(use_awaitable));
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) co_return;
  }
}

using WriterBody = std::function<awaitable<void>(SecureWriter&)>;

awaitable<void> write_with(tcp::socket socket, WriterBody body) {
  SecureWriter writer(std::move(socket), kWireKey);
  co_await body(writer);
}  // the writer goes, and the peer sees the end of the stream

// Everything a writer half sends while `body` runs.
std::vector<std::uint8_t> capture(WriterBody body) {
  asio::io_context io;
  auto [dialer, accepted] = loopback_pair(io);
  std::vector<std::uint8_t> wire;
  spawn(io, write_with(std::move(dialer), std::move(body)));
  spawn(io, read_to_end(std::move(accepted), wire));
  run_all(io);
  return wire;
}

// What a reader half gives, read by read (read_frame when `frames_only`),
// from a peer that writes `wire` and closes.
awaitable<void> read_outcomes(tcp::socket socket, bool frames_only, std::size_t count,
                              std::vector<std::string>& out) {
  SecureReader reader(std::move(socket), kWireKey);
  for (std::size_t i = 0; i < count; ++i) {
    if (frames_only) {
      out.push_back(outcome(co_await read_frame(reader)));
    } else {
      out.push_back(outcome(co_await read_message(reader)));
    }
  }
}

std::vector<std::string> read_wire(const std::vector<std::uint8_t>& wire, bool frames_only,
                                   std::size_t count) {
  asio::io_context io;
  auto [dialer, accepted] = loopback_pair(io);
  std::vector<std::string> outcomes;
  spawn(io, write_and_close(std::move(dialer), wire));
  spawn(io, read_outcomes(std::move(accepted), frames_only, count, outcomes));
  run_all(io);
  return outcomes;
}

const std::string kBye = "frame {\"t\":\"bye\"}";

TEST(MessageLayer, ReaderOutcomes) {
  const Frame ack = frame::Ack{"m1"};
  const std::string msg_json = frame_to_json(frame::Msg{"m", "x", 1});
  const std::string msg_head = msg_json.substr(0, 8);
  const std::string msg_tail = msg_json.substr(8);

  Wire one_message;
  one_message.frame(ack);
  const std::vector<std::uint8_t> full = one_message.bytes();
  Wire interleaved;  // file data between the two pieces of a frame
  interleaved.message(MessageType::MorePieces, msg_head)
      .message(MessageType::FileData, "abc")
      .message(MessageType::LastPiece, msg_tail);

  Wire too_large;
  for (int i = 0; i < 256; ++i)
    too_large.message(MessageType::MorePieces, std::string(kPieceSize, ' '));
  too_large.message(MessageType::LastPiece, std::string(kMaxFrameSize - 256 * kPieceSize + 1, ' '));

  // A frame whose tag is a long text, in one piece and in two: the error
  // quotes only the tag's start.
  const std::string short_tag = "{\"t\":\"" + std::string(60'000, 'x') + "\"}";
  const std::string long_tag = "{\"t\":\"" + std::string(100'000, 'x') + "\"}";
  Wire long_tag_pieces;
  long_tag_pieces.pieces(long_tag);
  const std::string tag_quoted =
      "error (invalid data): bad frame: unknown variant `" + std::string(256 - 17, 'x');

  // A goodbye whose unknown member holds one value more than a frame may:
  // the value beyond the limit is the last zero.
  std::string zeros = "0";
  for (std::size_t i = 1; i < kMaxFrameValues - 1; ++i) zeros += ",0";
  const std::string too_many = "{\"t\":\"bye\",\"x\":[" + zeros + "]}";
  const std::string too_many_refused =
      "error (invalid data): bad frame: too many values at line 1 "
      "column " +
      std::to_string(too_many.size() - 2);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> wire;
    bool frames_only;
    std::vector<std::string> outcomes;
  };
  const Case cases[] = {
      {"end after a complete message",
       Wire().frame(ack).bytes(),
       false,
       {"frame {\"t\":\"ack\",\"mid\":\"m1\"}", "closed", "closed"}},
      {"end after one byte of a length",
       Wire().frame(ack).raw({0x00}).bytes(),
       false,
       {"frame {\"t\":\"ack\",\"mid\":\"m1\"}", "closed"}},
      {"end inside a body",
       Wire().frame(ack).raw({full[0], full[1], full[2], full[3]}).bytes(),
       false,
       {"frame {\"t\":\"ack\",\"mid\":\"m1\"}", "error (unexpected eof): early eof"}},
      {"a message replayed",
       Wire().frame(ack).raw(full).bytes(),
       false,
       {"frame {\"t\":\"ack\",\"mid\":\"m1\"}", "error (invalid data): noise: decryption failed"}},
      {"two messages swapped",
       Wire().message(MessageType::LastPiece, "{\"t\":\"bye\"}", 1).frame(ack).bytes(),
       false,
       {"error (invalid data): noise: decryption failed"}},
      {"an empty message, then a frame",
       Wire().plaintext({}).frame(frame::Bye{}).bytes(),
       false,
       {"error (invalid data): empty message", kBye}},
      {"an unknown type, then a frame",
       Wire().plaintext({3, '{', '}'}).frame(frame::Bye{}).bytes(),
       false,
       {"error (invalid data): unknown message type 3", kBye}},
      {"a type byte of 255",
       Wire().plaintext({255}).bytes(),
       false,
       {"error (invalid data): unknown message type 255"}},
      {"white space after the JSON",
       Wire().message(MessageType::LastPiece, "{\"t\":\"bye\"} \r\n\t").bytes(),
       false,
       {kBye}},
      {"trailing characters, then a frame",
       Wire().message(MessageType::LastPiece, "{\"t\":\"bye\"}x").frame(frame::Bye{}).bytes(),
       false,
       {"error (invalid data): bad frame: trailing characters at line 1 column 12", kBye}},
      {"a text that is no frame",
       Wire().message(MessageType::LastPiece, "{}").bytes(),
       false,
       {"error (invalid data): bad frame: missing field `t` at line 1 column 2"}},
      {"an empty frame text",
       Wire().message(MessageType::LastPiece, "").bytes(),
       false,
       {"error (invalid data): bad frame: EOF while parsing a value at line 1 column 0"}},
      {"a tag of 60,000 bytes, then a frame",
       Wire().message(MessageType::LastPiece, short_tag).frame(frame::Bye{}).bytes(),
       false,
       {tag_quoted, kBye}},
      {"a tag of 100,000 bytes in two pieces, then a frame",
       long_tag_pieces.frame(frame::Bye{}).bytes(),
       false,
       {tag_quoted, kBye}},
      {"file data between the pieces of a frame",
       interleaved.bytes(),
       false,
       {"file abc", "frame " + msg_json, "closed"}},
      {"the same, read as frames only",
       interleaved.bytes(),
       true,
       {"error (invalid data): unexpected file data", "frame " + msg_json, "closed"}},
      {"file data of one byte and of a full piece",
       Wire()
           .message(MessageType::FileData, "z")
           .message(MessageType::FileData, std::string(kPieceSize, 'y'))
           .bytes(),
       false,
       {"file z", "file " + std::string(kPieceSize, 'y'), "closed"}},
      {"a frame of too many values in pieces, then a frame",
       Wire().pieces(too_many).frame(frame::Bye{}).bytes(),
       false,
       {too_many_refused, kBye}},
      {"a frame text over 16 MiB",
       too_large.bytes(),
       false,
       {"error (invalid data): frame too large"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_wire(c.wire, c.frames_only, c.outcomes.size()), c.outcomes) << c.name;
  }
}

// Writes the first `first` bytes at once and the rest once `done` is set,
// or after 2 s.
awaitable<void> write_rest_later(tcp::socket socket, std::vector<std::uint8_t> bytes,
                                 std::size_t first, const bool& done) {
  co_await asio::async_write(socket, asio::buffer(bytes.data(), first), use_awaitable);
  asio::steady_timer timer(socket.get_executor());
  for (int i = 0; i < 200 && !done; ++i) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(use_awaitable);
  }
  asio::error_code ec;
  co_await asio::async_write(socket, asio::buffer(bytes.data() + first, bytes.size() - first),
                             asio::redirect_error(use_awaitable, ec));
}

awaitable<void> read_one_frame(tcp::socket socket, Clock::duration limit, std::string& out,
                               bool& done) {
  SecureReader reader(std::move(socket), kWireKey);
  reader.limit_frame_time(limit);
  out = outcome(co_await read_frame(reader));
  done = true;
}

// A frame that has begun must be whole in time: a peer that sends the first
// piece and then waits is taken as gone, whatever it sends later.
TEST(MessageLayer, AFrameNotWholeInTimeEndsTheRead) {
  const std::string json = frame_to_json(frame::Msg{"m", "x", 1});
  const std::vector<std::uint8_t> wire = Wire()
                                             .message(MessageType::MorePieces, json.substr(0, 8))
                                             .message(MessageType::LastPiece, json.substr(8))
                                             .bytes();
  const std::size_t first =
      Wire().message(MessageType::MorePieces, json.substr(0, 8)).bytes().size();
  asio::io_context io;
  auto [dialer, accepted] = loopback_pair(io);
  bool done = false;
  std::string got;
  spawn(io, write_rest_later(std::move(dialer), wire, first, done));
  spawn(io, read_one_frame(std::move(accepted), std::chrono::milliseconds(50), got, done));
  run_all(io);
  EXPECT_EQ(got, "closed");
}

// Writes `bytes` once `ready` holds (looked at every 10 ms, for at most
// 10 s), then waits until `done` is set, or 10 s, before it closes.
awaitable<void> write_when(tcp::socket socket, std::vector<std::uint8_t> bytes,
                           std::function<bool()> ready, const bool& done) {
  asio::steady_timer timer(socket.get_executor());
  for (int i = 0; i < 1000 && !ready(); ++i) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(use_awaitable);
  }
  asio::error_code ec;
  co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
  for (int i = 0; i < 1000 && !done; ++i) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(use_awaitable);
  }
}

awaitable<void> read_within(tcp::socket socket, std::shared_ptr<FrameMemory> memory,
                            std::string& out, bool& done) {
  SecureReader reader(std::move(socket), kWireKey);
  reader.share_frame_memory(std::move(memory));
  // A frame that waits for pieces that never come ends sooner than in a
  // node, but far later than one whose room is taken.
  reader.limit_frame_time(std::chrono::seconds(5));
  out = outcome(co_await read_frame(reader));
  done = true;
}

// Readers that share the node's frame memory. A frame that needs room takes
// it from a larger one that waits for its pieces, whose read ends at once
// (not when its peer sends more); a frame of one piece needs no room.
TEST(MessageLayer, FramesInPiecesShareOneFrameMemory) {
  const std::string junk(kPieceSize, ' ');
  // Four pieces put together hold 256 KiB; the rest of that frame never
  // comes. Then there is no room for a piece more.
  Wire held_wire;
  for (int i = 0; i < 4; ++i) held_wire.message(MessageType::MorePieces, junk);
  const std::string two_pieces = frame_to_json(msg_of_json_size(kPieceSize + 100));
  const std::vector<std::uint8_t> newcomer_wire =
      Wire()
          .message(MessageType::MorePieces, two_pieces.substr(0, kPieceSize))
          .message(MessageType::LastPiece, two_pieces.substr(kPieceSize))
          .frame(frame::Ack{"small"})
          .bytes();

  auto memory = std::make_shared<FrameMemory>(300 << 10);
  asio::io_context io;
  auto [held_peer, held_end] = loopback_pair(io);
  auto [new_peer, new_end] = loopback_pair(io);
  bool held_done = false, new_done = false;
  std::string held_got, new_got;
  spawn(io, write_when(
                std::move(held_peer), held_wire.bytes(), [] { return true; }, held_done));
  spawn(io, read_within(std::move(held_end), memory, held_got, held_done));
  spawn(io, write_when(
                std::move(new_peer), newcomer_wire, [&] { return memory->used() >= (256u << 10); },
                held_done));
  spawn(io, read_within(std::move(new_end), memory, new_got, new_done));
  run_all(io);
  EXPECT_EQ(held_got, "error (invalid data): frame memory is full");
  EXPECT_EQ(new_got, "frame " + two_pieces);
  EXPECT_EQ(memory->used(), 0u);

  // With no room at all, a frame of one piece is still read; one of two is
  // refused.
  auto none = std::make_shared<FrameMemory>(0);
  const std::vector<std::uint8_t> wire = Wire().frame(frame::Ack{"one"}).bytes();
  auto [peer, end] = loopback_pair(io);
  auto [peer2, end2] = loopback_pair(io);
  bool done = true, done2 = true;
  std::string one, two;
  spawn(io, write_and_close(std::move(peer), wire));
  spawn(io, read_within(std::move(end), none, one, done));
  spawn(io, write_and_close(std::move(peer2), newcomer_wire));
  spawn(io, read_within(std::move(end2), none, two, done2));
  run_all(io);
  EXPECT_EQ(one, "frame {\"t\":\"ack\",\"mid\":\"one\"}");
  EXPECT_EQ(two, "error (invalid data): frame memory is full");
}

// Reads `count` messages through a reader whose gate says, frame by frame,
// what `answers` say, noting the sizes it was asked about and whether the
// frame memory held anything after each read.
awaitable<void> read_gated(tcp::socket socket, std::shared_ptr<FrameMemory> memory,
                           std::vector<bool> answers, std::size_t count,
                           std::vector<std::string>& out, std::vector<std::size_t>& asked) {
  SecureReader reader(std::move(socket), kWireKey);
  reader.share_frame_memory(memory);
  reader.gate_frames([&](std::size_t bytes) -> awaitable<bool> {
    asked.push_back(bytes);
    co_return asked.size() <= answers.size() && answers[asked.size() - 1];
  });
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(outcome(co_await read_message(reader)));
    if (memory->used() != 0) out.back() += " (frame memory held)";
  }
}

// A reader's gate weighs each frame that came in pieces once it is whole,
// by the most that decoding it may hold (frame_decoding_bound), before it
// is decoded: one it declines is not decoded (a
// frame that would not read is declined, not refused as bad), its memory
// is back at once, and the reader goes on with the next message. A frame of
// one piece is decoded without asking.
TEST(MessageLayer, AGateWeighsFramesInPiecesBeforeTheyAreDecoded) {
  const std::string garbage = std::string(kPieceSize, '?') + "not a frame";
  const std::string msg = frame_to_json(msg_of_json_size(kPieceSize + 10));
  const std::vector<std::uint8_t> wire =
      Wire()
          .message(MessageType::MorePieces, garbage.substr(0, kPieceSize))
          .message(MessageType::LastPiece, garbage.substr(kPieceSize))
          .frame(frame::Ack{"one piece"})
          .message(MessageType::MorePieces, msg.substr(0, kPieceSize))
          .message(MessageType::LastPiece, msg.substr(kPieceSize))
          .bytes();
  auto memory = std::make_shared<FrameMemory>(1 << 20);
  asio::io_context io;
  auto [peer, end] = loopback_pair(io);
  std::vector<std::string> got;
  std::vector<std::size_t> asked;
  spawn(io, write_and_close(std::move(peer), wire));
  spawn(io, read_gated(std::move(end), memory, {false, true}, 4, got, asked));
  run_all(io);
  // The long message by name, so that a failure prints a short line.
  for (std::string& g : got) {
    if (g == "frame " + msg) g = "the message in pieces";
  }
  const std::vector<std::string> expected = {"error (invalid data): frame declined before decoding",
                                             "frame {\"t\":\"ack\",\"mid\":\"one piece\"}",
                                             "the message in pieces", "closed"};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(asked,
            (std::vector<std::size_t>{frame_decoding_bound(garbage), frame_decoding_bound(msg)}));
}

// A gate may wait before it answers: the whole frame waits undecoded in
// the frame memory meanwhile, no read gives anything, and the frame is
// decoded once the gate says so, whether the read that found it waited for
// the peer or took what had arrived (read_message_within).
TEST(MessageLayer, AGateMayWaitBeforeTheFrameIsDecoded) {
  const std::string msg = frame_to_json(msg_of_json_size(kPieceSize + 10));
  const std::vector<std::uint8_t> wire =
      Wire()
          .message(MessageType::MorePieces, msg.substr(0, kPieceSize))
          .message(MessageType::LastPiece, msg.substr(kPieceSize))
          .frame(frame::Ack{"after"})
          .bytes();
  for (const bool within : {false, true}) {
    auto memory = std::make_shared<FrameMemory>(1 << 20);
    asio::io_context io;
    auto [peer, end] = loopback_pair(io);
    asio::write(peer, asio::buffer(wire));
    SecureReader reader(std::move(end), kWireKey);
    reader.share_frame_memory(memory);
    CancellationToken open;
    std::size_t asked = 0;
    reader.gate_frames([&](std::size_t) -> awaitable<bool> {
      ++asked;
      co_await open.wait();
      co_return true;
    });
    std::vector<std::string> got;
    auto read_two = [&]() -> awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        if (!within) {
          got.push_back(outcome(co_await read_message(reader)));
          continue;
        }
        Result<WatchedMessage> read =
            co_await read_message_within(reader, CancellationToken(), std::chrono::seconds(30));
        const Frame* frame = read ? std::get_if<Frame>(&*read) : nullptr;
        got.push_back(frame != nullptr ? "frame " + frame_to_json(*frame) : "no frame");
      }
    };
    std::size_t read_while_waiting = 1;
    auto answer = [&]() -> awaitable<void> {
      // Until the gate is asked, or the reads end without it.
      while (asked == 0 && got.size() < 2) {
        co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
      }
      read_while_waiting = got.size();
      EXPECT_GT(memory->used(), 0u) << within;
      open.cancel();
    };
    spawn(io, read_two());
    spawn(io, answer());
    run_all(io);
    EXPECT_EQ(read_while_waiting, 0u) << within;
    EXPECT_EQ(memory->used(), 0u) << within;
    for (std::string& g : got) {
      if (g == "frame " + msg) g = "the message in pieces";
    }
    EXPECT_EQ(got, (std::vector<std::string>{"the message in pieces",
                                             "frame {\"t\":\"ack\",\"mid\":\"after\"}"}))
        << within;
  }
}

// A peer that leaves while the gate waits, with nothing behind its frame
// or behind bytes not yet read, ends the wait at once: the gate's wait is
// cancelled (what it holds for the frame goes with it), the frame is
// dropped undecoded with its memory, and the read ends Closed.
TEST(MessageLayer, APeerThatLeavesWhileTheGateWaitsEndsTheWaitAndTheRead) {
  const std::string msg = frame_to_json(msg_of_json_size(kPieceSize + 10));
  for (const bool more_behind : {false, true}) {
    Wire wire;
    wire.pieces(msg);
    if (more_behind) wire.frame(frame::Ack{"unread"});
    auto memory = std::make_shared<FrameMemory>(1 << 20);
    asio::io_context io;
    auto [peer, end] = loopback_pair(io);
    asio::write(peer, asio::buffer(wire.bytes()));
    SecureReader reader(std::move(end), kWireKey);
    reader.share_frame_memory(memory);
    // What the gate holds for the frame while it waits, as a node holds a
    // share of its room.
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    CancellationToken never;
    bool asked = false;
    reader.gate_frames([&](std::size_t) -> awaitable<bool> {
      asked = true;
      std::shared_ptr<int> holding = std::move(held);
      co_await never.wait();
      co_return true;
    });
    std::string got = "nothing";
    auto read = [&]() -> awaitable<void> {
      auto r = co_await race(read_message(reader), Clock::now() + testing::kPatience);
      got = r.finished() ? outcome(r.value()) : "the read still waits";
    };
    auto leave = [&]() -> awaitable<void> {
      const bool waits = co_await testing::wait_until([&] { return asked; });
      EXPECT_TRUE(waits) << "the gate was never asked";
      EXPECT_GT(memory->used(), 0u) << more_behind;
      peer.close();
    };
    spawn(io, read());
    spawn(io, leave());
    run_all(io);
    EXPECT_EQ(got, "closed") << more_behind;
    EXPECT_TRUE(watch.expired()) << more_behind;
    EXPECT_EQ(memory->used(), 0u) << more_behind;
  }
}

awaitable<void> read_into(SecureReader& reader, std::string& out, bool& done) {
  out = outcome(co_await read_frame(reader));
  done = true;
}

// Notes whether it ran while the reader had begun its frame and not
// finished it.
awaitable<void> look_in_between(const FrameMemory& memory, const bool& done, bool& ran_between) {
  while (!done) {
    ran_between = ran_between || memory.used() > 0;
    co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
  }
}

// A long frame whose pieces have all arrived does not keep the thread to
// its reader until it is whole: other tasks run in between.
TEST(MessageLayer, ALongFrameLetsOtherTasksRunWhileItIsPutTogether) {
  const std::string json = frame_to_json(msg_of_json_size(16 * kPieceSize));
  Wire wire;
  for (std::size_t pos = 0; pos < json.size(); pos += kPieceSize) {
    const bool last = pos + kPieceSize >= json.size();
    wire.message(last ? MessageType::LastPiece : MessageType::MorePieces,
                 json.substr(pos, kPieceSize));
  }
  asio::io_context io;
  auto [peer, end] = loopback_pair(io);
  // Everything is on the reader's side before it starts: about a
  // megabyte, which the loopback's buffers hold here.
  peer.non_blocking(true);
  asio::error_code ec;
  const std::size_t written = asio::write(peer, asio::buffer(wire.bytes()), ec);
  if (written < wire.bytes().size())
    GTEST_SKIP() << "the loopback's buffers hold less: " << written;
  auto memory = std::make_shared<FrameMemory>(kMaxFrameSize);
  SecureReader reader(std::move(end), kWireKey);
  reader.share_frame_memory(memory);
  std::string got;
  bool done = false, ran_between = false;
  spawn(io, read_into(reader, got, done));
  spawn(io, look_in_between(*memory, done, ran_between));
  run_all(io);
  EXPECT_EQ(got, "frame " + json);
  EXPECT_TRUE(ran_between);
}

// Reads `count` messages, with read_message_within when `within`, else
// with read_message; `given` counts those that came as sent (a frame, then
// file data, and so on).
awaitable<void> read_in_a_row(SecureReader& reader, std::size_t count, bool within,
                              std::size_t& given) {
  const CancellationToken token;
  for (std::size_t i = 0; i < count; ++i) {
    bool frame = false;
    if (within) {
      Result<WatchedMessage> read =
          co_await read_message_within(reader, token, std::chrono::seconds(60));
      if (!read) co_return;
      frame = std::holds_alternative<Frame>(*read);
      if (!frame && !std::holds_alternative<FileData>(*read)) co_return;
    } else {
      Result<ChannelMessage> read = co_await read_message(reader);
      if (!read) co_return;
      frame = std::holds_alternative<Frame>(*read);
      if (!frame && !std::holds_alternative<FileData>(*read)) co_return;
    }
    if (frame != (i % 2 == 0)) co_return;
    ++given;
  }
}

// Notes how many messages the reader had given when this task first ran.
awaitable<void> note_when_run(const std::size_t& given, std::optional<std::size_t>& seen) {
  seen = given;
  co_return;
}

// Messages that have all arrived, as a sender of many small files keeps
// the connection full, do not keep the thread to their reader's task
// until the last of them, whichever way it reads: other tasks (another
// device's greeting) run in between.
TEST(MessageLayer, MessagesThatHaveAllArrivedLetOtherTasksRunBetweenThem) {
  constexpr std::size_t kMessages = 200;
  Wire wire;
  for (std::size_t i = 0; i < kMessages; ++i) {
    if (i % 2 == 0) {
      wire.frame(msg_of_json_size(100));
    } else {
      wire.message(MessageType::FileData, "x");
    }
  }
  for (const bool within : {false, true}) {
    const char* way = within ? "read_message_within" : "read_message";
    asio::io_context io;
    auto [peer, end] = loopback_pair(io);
    // Everything is on the reader's side before it starts: some 14 KB.
    peer.non_blocking(true);
    asio::error_code ec;
    const std::size_t written = asio::write(peer, asio::buffer(wire.bytes()), ec);
    ASSERT_EQ(written, wire.bytes().size()) << ec.message();
    SecureReader reader(std::move(end), kWireKey);
    std::size_t given = 0;
    std::optional<std::size_t> given_when_others_ran;
    spawn(io, read_in_a_row(reader, kMessages, within, given));
    spawn(io, note_when_run(given, given_when_others_ran));
    run_all(io);
    EXPECT_EQ(given, kMessages) << way;
    ASSERT_TRUE(given_when_others_ran.has_value()) << way;
    EXPECT_LT(*given_when_others_ran, kMessages)
        << way << ": the other task ran only once the reader had read every message";
  }
}

TEST(MessageLayer, FramesAreCutIntoPiecesOf65518Bytes) {
  struct Case {
    std::size_t json_size;
    // (wire length, type, payload size) of each message
    std::vector<std::tuple<std::size_t, int, std::size_t>> messages;
  };
  std::vector<std::tuple<std::size_t, int, std::size_t>> sixteen_mib(256, {65535, 1, kPieceSize});
  sixteen_mib.emplace_back(kMaxFrameSize - 256 * kPieceSize + 17, 0,
                           kMaxFrameSize - 256 * kPieceSize);
  const Case cases[] = {
      {11, {{11 + 17, 0, 11}}},
      {kPieceSize, {{65535, 0, kPieceSize}}},
      {kPieceSize + 1, {{65535, 1, kPieceSize}, {18, 0, 1}}},
      {2 * kPieceSize, {{65535, 1, kPieceSize}, {65535, 0, kPieceSize}}},
      {kMaxFrameSize, sixteen_mib},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json_size);
    const Frame frame = c.json_size == 11 ? Frame(frame::Bye{}) : msg_of_json_size(c.json_size);
    ASSERT_EQ(frame_to_json(frame).size(), c.json_size);
    const auto wire = capture([frame](SecureWriter& w) -> awaitable<void> {
      auto sent = co_await send_frame(w, frame);
      EXPECT_TRUE(sent.ok());
    });
    const auto opened = open_all(wire, kWireKey);
    ASSERT_EQ(opened.size(), c.messages.size());
    for (std::size_t i = 0; i < opened.size(); ++i) {
      EXPECT_EQ(opened[i].length, std::get<0>(c.messages[i]));
      ASSERT_FALSE(opened[i].plaintext.empty());
      EXPECT_EQ(opened[i].plaintext[0], std::get<1>(c.messages[i]));
      EXPECT_EQ(opened[i].plaintext.size() - 1, std::get<2>(c.messages[i]));
    }
    EXPECT_EQ(read_wire(wire, true, 2),
              (std::vector<std::string>{"frame " + frame_to_json(frame), "closed"}));
  }
}

TEST(MessageLayer, SenderRefusesFramesOver16MiBAndSendsNothing) {
  const auto wire = capture([](SecureWriter& w) -> awaitable<void> {
    const Frame too_large = msg_of_json_size(kMaxFrameSize + 1);
    auto refused = co_await send_frame(w, too_large);
    EXPECT_FALSE(refused.ok());
    if (!refused.ok()) {
      EXPECT_EQ(refused.error().message(), "frame too large");
      EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidData);
    }
    const Frame bye = frame::Bye{};
    auto sent = co_await send_frame(w, bye);
    EXPECT_TRUE(sent.ok());
  });
  // Only the bye went out, with the first nonce.
  EXPECT_EQ(read_wire(wire, false, 2), (std::vector<std::string>{kBye, "closed"}));
}

TEST(MessageLayer, WriterRefusesAPlaintextLongerThanAMessageHolds) {
  const auto wire = capture([](SecureWriter& w) -> awaitable<void> {
    w.plaintext().push_back(2);
    w.plaintext().extend(kNoiseMaxPlaintext);  // one byte more than a message carries
    auto refused = co_await write_noise_message(w);
    EXPECT_EQ(refused.ok() ? "" : refused.error().message(), "noise: message too long");
    EXPECT_EQ(w.plaintext().size(), 0u);
    w.plaintext().push_back(2);
    std::fill_n(w.plaintext().extend(3).begin(), 3, 'k');
    auto sent = co_await write_noise_message(w);
    EXPECT_TRUE(sent.ok());
  });
  EXPECT_EQ(read_wire(wire, false, 2), (std::vector<std::string>{"file kkk", "closed"}));
}

// ---- Over a real handshake ----

class ChannelTest : public ::testing::Test {
 protected:
  // Dials from a socket with key A to one with key B and completes both
  // handshakes.
  void connect() {
    auto [dialer, accepted] = loopback_pair(io_);
    dialer_address_ = dialer.local_endpoint();
    accepted_address_ = accepted.local_endpoint();
    std::optional<Result<SecureChannel>> a, b;
    spawn(io_, handshake(std::move(dialer), true, kKeyA), a);
    spawn(io_, handshake(std::move(accepted), false, kKeyB), b);
    run_all(io_);
    ASSERT_TRUE(a && *a) << (a && !*a ? a->error().message() : "");
    ASSERT_TRUE(b && *b) << (b && !*b ? b->error().message() : "");
    dialer_.emplace(std::move(**a));
    accepted_.emplace(std::move(**b));
  }

  asio::io_context io_;
  std::optional<SecureChannel> dialer_;
  std::optional<SecureChannel> accepted_;
  tcp::endpoint dialer_address_;
  tcp::endpoint accepted_address_;
};

awaitable<void> send_one(SecureWriter& w, Frame f) {
  auto sent = co_await send_frame(w, f);
  EXPECT_TRUE(sent.ok());
}

awaitable<void> read_one(SecureReader& r, std::vector<std::string>& out) {
  out.push_back(outcome(co_await read_frame(r)));
}

TEST_F(ChannelTest, BothSidesLearnEachOthersDeviceIdAndTalk) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // The id the peer computes is the one a device computes for itself.
  EXPECT_EQ(accepted_->peer_id, device_id_from_key(x25519_public_key(kKeyA)));
  EXPECT_EQ(dialer_->peer_id, device_id_from_key(x25519_public_key(kKeyB)));
  EXPECT_EQ(dialer_->peer_address, accepted_address_);
  EXPECT_EQ(accepted_->peer_address, dialer_address_);

  std::vector<std::string> got;
  spawn(io_, send_one(dialer_->writer, frame::Msg{"m1", "hi", 5}));
  spawn(io_, send_one(accepted_->writer, frame::Ack{"m1"}));
  spawn(io_, read_one(accepted_->reader, got));
  run_all(io_);
  spawn(io_, read_one(dialer_->reader, got));
  run_all(io_);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "frame {\"t\":\"msg\",\"mid\":\"m1\",\"text\":\"hi\",\"ts\":5}",
                     "frame {\"t\":\"ack\",\"mid\":\"m1\"}"}));
}

TEST_F(ChannelTest, DroppingTheWriterEndsOnlyItsDirection) {
  ASSERT_NO_FATAL_FAILURE(connect());
  { SecureWriter gone(std::move(dialer_->writer)); }
  std::vector<std::string> got;
  spawn(io_, read_one(accepted_->reader, got));
  spawn(io_, send_one(accepted_->writer, frame::Bye{}));
  spawn(io_, read_one(dialer_->reader, got));
  run_all(io_);
  EXPECT_EQ(got, (std::vector<std::string>{"closed", kBye}));
}

awaitable<void> send_until_failure(SecureWriter& w, std::optional<Error>& failure) {
  for (int i = 0; i < 100000 && !failure; ++i) {
    w.plaintext().push_back(static_cast<std::uint8_t>(MessageType::FileData));
    w.plaintext().extend(kPieceSize);
    auto sent = co_await write_noise_message(w);
    if (!sent) failure = sent.error();
  }
}

TEST_F(ChannelTest, WritingToAPeerThatClosedFailsWithoutSigpipe) {
  // The program keeps the broken-pipe signal at its default, which would
  // end this process if a write raised it.
  auto* previous = std::signal(SIGPIPE, SIG_DFL);
  ASSERT_NO_FATAL_FAILURE(connect());
  accepted_.reset();
  std::optional<Error> failure;
  spawn(io_, send_until_failure(dialer_->writer, failure));
  run_all(io_);
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->kind() == ErrorKind::BrokenPipe ||
              failure->kind() == ErrorKind::ConnectionReset)
      << failure->message();
}

awaitable<void> read_timed(SecureReader& r, Clock::time_point deadline,
                           std::vector<std::string>& out) {
  auto got = co_await read_frame_timeout(r, deadline);
  if (!got) {
    out.push_back(error_text(got.error()));
  } else if (const auto* f = std::get_if<Frame>(&*got)) {
    out.push_back("frame " + frame_to_json(*f));
  } else {
    out.push_back(std::holds_alternative<TimedOut>(*got) ? "timed out" : "closed");
  }
}

TEST_F(ChannelTest, ReadFrameTimeoutGivesWhatWaitsEvenLateAndTimesOutOnSilence) {
  ASSERT_NO_FATAL_FAILURE(connect());
  std::vector<std::string> got;
  spawn(io_, send_one(dialer_->writer, frame::Bye{}));
  run_all(io_);
  // The frame is already there: it wins over a deadline that has passed.
  spawn(io_, read_timed(accepted_->reader, Clock::now() - std::chrono::seconds(1), got));
  run_all(io_);

  const auto wait = std::chrono::milliseconds(100);
  const auto start = Clock::now();
  spawn(io_, read_timed(accepted_->reader, start + wait, got));
  run_all(io_);
  EXPECT_GE(Clock::now() - start, wait);
  EXPECT_EQ(got, (std::vector<std::string>{kBye, "timed out"}));
}

awaitable<void> send_data(SecureWriter& w, std::string_view text) {
  w.plaintext().push_back(static_cast<std::uint8_t>(MessageType::FileData));
  w.plaintext().append(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE((co_await write_noise_message(w)).ok());
}

awaitable<void> read_any(SecureReader& r, std::vector<std::string>& out) {
  out.push_back(outcome(co_await read_message(r)));
}

std::string taken(SecureReader& r) {
  Result<std::optional<ChannelMessage>> got = take_message(r);
  if (!got) return error_text(got.error());
  if (!*got) return "nothing";
  return outcome(Result<ChannelMessage>(std::move(**got)));
}

// Three messages at once: file data "a", a "bye" frame, file data "b".
awaitable<void> send_a_bye_b(SecureWriter& w) {
  co_await send_data(w, "a");
  co_await send_one(w, frame::Bye{});
  co_await send_data(w, "b");
}

void hold_data(SecureWriter& w, std::string_view text) {
  w.plaintext().push_back(static_cast<std::uint8_t>(MessageType::FileData));
  w.plaintext().append(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(w.hold_message().ok());
}

// Messages held go out as the same bytes as messages written one by one,
// in their order, and before whatever is written after them.
TEST(MessageLayer, HeldMessagesGoOutAsTheSameBytesBeforeTheNextWrite) {
  const Frame msg = frame::Msg{"m1", "hi", 5};
  const auto one_by_one = capture([msg](SecureWriter& w) -> awaitable<void> {
    co_await send_data(w, "a");
    EXPECT_TRUE((co_await send_frame(w, frame::Bye{})).ok());
    EXPECT_TRUE((co_await send_frame(w, msg)).ok());
    co_await send_data(w, "b");
    co_await send_data(w, "c");
  });
  const auto held = capture([msg](SecureWriter& w) -> awaitable<void> {
    hold_data(w, "a");
    EXPECT_TRUE(hold_frame(w, frame::Bye{}).ok());
    EXPECT_GT(w.held(), 0u);
    EXPECT_TRUE((co_await send_frame(w, msg)).ok());
    EXPECT_EQ(w.held(), 0u);
    hold_data(w, "b");
    hold_data(w, "c");
    EXPECT_TRUE((co_await write_held(w)).ok());
    EXPECT_EQ(w.held(), 0u);
  });
  EXPECT_EQ(held, one_by_one);
  EXPECT_EQ(read_wire(held, false, 6),
            (std::vector<std::string>{"file a", kBye, "frame " + frame_to_json(msg), "file b",
                                      "file c", "closed"}));
}

TEST_F(ChannelTest, TakeMessageGivesWhatArrivedWholeAndNeverWaits) {
  ASSERT_NO_FATAL_FAILURE(connect());
  std::vector<std::string> got;
  // Nothing read yet: taking does not touch the socket.
  got.push_back(taken(accepted_->reader));
  spawn(io_, send_a_bye_b(dialer_->writer));
  run_all(io_);
  // One read buffers all three; the other two are taken from the buffer.
  spawn(io_, read_any(accepted_->reader, got));
  run_all(io_);
  got.push_back(taken(accepted_->reader));
  got.push_back(taken(accepted_->reader));
  got.push_back(taken(accepted_->reader));
  // A read after taking goes on in step with the sender's counter.
  spawn(io_, send_data(dialer_->writer, "c"));
  spawn(io_, read_any(accepted_->reader, got));
  run_all(io_);
  EXPECT_EQ(got,
            (std::vector<std::string>{"nothing", "file a", kBye, "file b", "nothing", "file c"}));
}

std::string arrived(SecureReader& r) {
  Result<bool> got = read_arrived(r);
  if (!got) return error_text(got.error());
  return *got ? "arrived" : "none";
}

TEST_F(ChannelTest, ReadArrivedBuffersWhatReachedTheSocketAndNeverWaits) {
  ASSERT_NO_FATAL_FAILURE(connect());
  std::vector<std::string> got;
  // An empty socket: no wait, nothing.
  got.push_back(arrived(accepted_->reader));
  spawn(io_, send_a_bye_b(dialer_->writer));
  run_all(io_);
  got.push_back(arrived(accepted_->reader));
  for (int i = 0; i < 4; ++i) got.push_back(taken(accepted_->reader));
  got.push_back(arrived(accepted_->reader));
  // The stream's end is left to the next read, which reports it.
  { SecureWriter gone(std::move(dialer_->writer)); }
  got.push_back(arrived(accepted_->reader));
  spawn(io_, read_any(accepted_->reader, got));
  run_all(io_);
  EXPECT_EQ(got, (std::vector<std::string>{"none", "arrived", "file a", kBye, "file b", "nothing",
                                           "none", "none", "closed"}));
}

awaitable<void> read_within(SecureReader& r, CancellationToken token, Clock::duration idle_limit,
                            std::vector<std::string>& out) {
  Result<WatchedMessage> got = co_await read_message_within(r, token, idle_limit);
  if (!got) {
    out.push_back(error_text(got.error()));
  } else if (std::holds_alternative<Stopped>(*got)) {
    out.push_back("stopped");
  } else if (std::holds_alternative<TimedOut>(*got)) {
    out.push_back("timed out");
  } else if (const auto* f = std::get_if<Frame>(&*got)) {
    out.push_back("frame " + frame_to_json(*f));
  } else if (const auto* d = std::get_if<FileData>(&*got)) {
    out.push_back("file " + std::string(d->bytes.begin(), d->bytes.end()));
  } else {
    out.push_back("closed");
  }
}

awaitable<void> cancel_now(CancellationToken token) {
  token.cancel();
  co_return;
}

// The token is looked at before anything is read and watched while a read
// waits; what has arrived is given in order, and so is what comes while a
// read waits.
// A writer that stops waiting on its token: a write that has to wait for a
// peer that reads nothing ends when the token fires, whichever comes first,
// the token or the wait; once it has fired, what the socket still takes
// without waiting goes out.
TEST_F(ChannelTest, AWriteThatWaitsOnThePeerStopsWhenItsTokenFires) {
  ASSERT_NO_FATAL_FAILURE(connect());
  CancellationToken token;
  dialer_->writer.stop_waiting_on(token);
  std::optional<Error> failure;
  bool gave_up = false;  // the writes went on waiting: the test fails, not hangs
  auto send = [&]() -> awaitable<void> {
    auto raced =
        co_await race(send_until_failure(dialer_->writer, failure), std::chrono::seconds(30));
    gave_up = raced.timed_out();
  };
  spawn(io_, send());
  spawn(io_, cancel_now(token));
  run_all(io_);
  EXPECT_FALSE(gave_up);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), kWriteStopped);

  ASSERT_NO_FATAL_FAILURE(connect());
  CancellationToken fired;
  fired.cancel();
  dialer_->writer.stop_waiting_on(fired);
  std::vector<std::string> got;
  spawn(io_, send_one(dialer_->writer, frame::Bye{}));
  spawn(io_, read_one(accepted_->reader, got));
  run_all(io_);
  EXPECT_EQ(got, std::vector<std::string>{kBye});
}

// Writes `messages` messages of a piece of file data each, then closes;
// the failure of the first that fails, if one does, and when.
awaitable<void> send_messages(SecureWriter& w, int messages, std::optional<Error>& failure,
                              Clock::time_point& failed_at) {
  for (int i = 0; i < messages && !failure; ++i) {
    w.plaintext().push_back(static_cast<std::uint8_t>(MessageType::FileData));
    w.plaintext().extend(kPieceSize);
    auto sent = co_await write_noise_message(w);
    if (!sent) {
      failure = sent.error();
      failed_at = Clock::now();
    }
  }
  w.shutdown_send();
}

// After `after`, reads `messages` messages, and then nothing more; how
// many arrived, and when the last was read.
awaitable<void> read_messages_after(SecureReader& r, Clock::duration after, int messages, int& read,
                                    Clock::time_point& last_read) {
  co_await sleep_for(after);
  for (; read < messages; ++read) {
    auto got = co_await read_message(r);
    last_read = Clock::now();
    if (!got || !std::holds_alternative<FileData>(*got)) co_return;
  }
}

// A write waits for a peer that takes nothing for the writer's limit, and
// fails then with "write timed out"; while the peer is said to be at work
// it fails no sooner than the limit after that work's end (and not much
// later), and a peer that reads on once its work is done, long after the
// limit, takes all. A peer that has taken more than the buffers hold has
// read on, its work done whatever was said: once it stops again, the
// write fails after the limit alone. Far more is written than the
// connection holds.
TEST_F(ChannelTest, AWriteWaitsForAPeerAtWorkItsLimitCountedFromTheEndOfThatWork) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  constexpr auto kLimit = milliseconds(200);
  // Far less than the work said in the cases that tell the two apart.
  constexpr auto kSlack = seconds(5);
  constexpr int kMessages = 1024;  // 64 MiB
  // What a peer that reads on reads before it stops: past the buffers.
  const int kReadOn = static_cast<int>(unread_bound(0) / kPieceSize) + 128;
  struct Case {
    const char* name;
    std::optional<Clock::duration> at_work;  // from the first write
    std::optional<Clock::duration> reads_after;
    int reads;  // then it stops, the connection open
    bool fails;
    // A failing write fails no sooner than `least` after the first write,
    // and no later than `most` after the last read (or the first write).
    Clock::duration least;
    Clock::duration most;
  };
  const Case cases[] = {
      {"a peer that never reads", std::nullopt, std::nullopt, 0, true, kLimit, kLimit + kSlack},
      {"a peer at work for a second that never reads", seconds(1), std::nullopt, 0, true,
       seconds(1) + kLimit, seconds(1) + kLimit + kSlack},
      // Long past the limit, and far before the work's end, whatever
      // this machine's pace.
      {"a peer at work that reads after a second",
       seconds(20),
       seconds(1),
       kMessages,
       false,
       {},
       {}},
      {"a peer at work that reads on past the buffers, then stops", seconds(30), seconds(0),
       kReadOn, true, kLimit, kLimit + kSlack},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(connect());
    SecureWriter& w = dialer_->writer;
    w.limit_write_wait(kLimit);
    const Clock::time_point start = Clock::now();
    if (c.at_work) w.allow_peer_work_until(start + *c.at_work);
    std::optional<Error> failure;
    Clock::time_point failed_at;
    int read = 0;
    Clock::time_point last_read = start;
    spawn(io_, send_messages(w, kMessages, failure, failed_at));
    if (c.reads_after) {
      spawn(io_, read_messages_after(accepted_->reader, *c.reads_after, c.reads, read, last_read));
    }
    run_all(io_);
    EXPECT_EQ(failure.has_value(), c.fails)
        << c.name << ": " << (failure ? error_text(*failure) : std::string("no failure"));
    if (failure) {
      EXPECT_EQ(failure->kind(), ErrorKind::TimedOut) << c.name;
      EXPECT_GE(failed_at - start, c.least) << c.name;
      EXPECT_LE(failed_at - last_read, c.most)
          << c.name << ": failed "
          << std::chrono::duration_cast<milliseconds>(failed_at - last_read).count()
          << " ms after the last read";
    }
    EXPECT_EQ(read, c.reads) << c.name;
  }
}

// What can lie unread between a writer and its peer grows with what the
// connection carried (the peer's system widens its buffer as its program
// reads), from 16 MiB to 64 MiB at most, whatever was carried.
TEST(UnreadBound, GrowsWithWhatTheConnectionCarriedUpToItsMost) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 16 * kMiB},
      {1 * kMiB, 20 * kMiB},
      {12 * kMiB, 64 * kMiB},
      {std::numeric_limits<std::uint64_t>::max(), 64 * kMiB},
  };
  for (const auto& [written, bound] : cases) EXPECT_EQ(unread_bound(written), bound) << written;
}

TEST_F(ChannelTest, ReadMessageWithinStopsOnTheTokenAndGivesWhatArrives) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto patient = std::chrono::seconds(60);
  SecureReader& r = accepted_->reader;
  std::vector<std::string> got;
  spawn(io_, send_a_bye_b(dialer_->writer));
  run_all(io_);
  CancellationToken fired;
  fired.cancel();
  spawn(io_, read_within(r, fired, patient, got));
  run_all(io_);
  CancellationToken token;
  for (int i = 0; i < 3; ++i) spawn(io_, read_within(r, token, patient, got));
  run_all(io_);
  // A read that waits gets what the peer sends meanwhile...
  spawn(io_, read_within(r, token, patient, got));
  spawn(io_, send_data(dialer_->writer, "c"));
  run_all(io_);
  // ...and ends when the token fires.
  spawn(io_, read_within(r, token, patient, got));
  spawn(io_, cancel_now(token));
  run_all(io_);
  EXPECT_EQ(got,
            (std::vector<std::string>{"stopped", "file a", kBye, "file b", "file c", "stopped"}));
}

// A peer that goes silent, between two messages or inside one, ends the
// read at the idle limit; what came whole before is still given.
TEST(MessageLayer, ReadMessageWithinTimesOutOnASilentPeer) {
  const std::vector<std::uint8_t> wire =
      Wire().message(MessageType::FileData, "d").message(MessageType::FileData, "e").bytes();
  const std::size_t first = wire.size() / 2;  // the first message, whole
  struct Case {
    const char* name;
    std::size_t sent;
    std::vector<std::string> outcomes;
  };
  const Case cases[] = {
      {"silent from the start", 0, {"timed out"}},
      {"silent between two messages", first, {"file d", "timed out"}},
      {"silent inside a message", first + 3, {"file d", "timed out"}},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto [dialer, accepted] = loopback_pair(io);
    asio::write(dialer, asio::buffer(wire.data(), c.sent));  // and stays open
    SecureReader reader(std::move(accepted), kWireKey);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
      spawn(io, read_within(reader, CancellationToken(), std::chrono::milliseconds(100), got));
      run_all(io);
    }
    EXPECT_EQ(got, c.outcomes) << c.name;
  }
}

TEST_F(ChannelTest, ReadFrameTimeoutGivesClosedAndRefusesFileData) {
  ASSERT_NO_FATAL_FAILURE(connect());
  std::vector<std::string> got;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  spawn(io_, [](SecureWriter& w) -> awaitable<void> {
    w.plaintext().push_back(static_cast<std::uint8_t>(MessageType::FileData));
    w.plaintext().push_back('x');
    EXPECT_TRUE((co_await write_noise_message(w)).ok());
  }(dialer_->writer));
  run_all(io_);
  { SecureWriter gone(std::move(dialer_->writer)); }
  spawn(io_, read_timed(accepted_->reader, deadline, got));
  run_all(io_);
  spawn(io_, read_timed(accepted_->reader, deadline, got));
  run_all(io_);
  EXPECT_EQ(got,
            (std::vector<std::string>{"error (invalid data): unexpected file data", "closed"}));
}

// ---- The handshake against a hand-driven peer ----

const std::vector<std::uint8_t> kPrologueBytes = bytes_of(kPrologue);

// A dialling peer that runs the XX exchange by hand with `payload` in its
// messages, records the size of each message on the wire, and then reads
// one transport message from the responder.
awaitable<void> manual_initiator(tcp::socket s, std::vector<std::uint8_t> payload,
                                 std::vector<std::size_t>& wire_sizes,
                                 std::vector<std::uint8_t>& first_plaintext) {
  HandshakeState hs(HandshakeState::Options{.initiator = true,
                                            .static_private = kKeyA,
                                            .prologue = kPrologueBytes,
                                            .ephemeral_private = {}});
  std::vector<std::uint8_t> buf(2 + kNoiseMaxMessage);
  std::vector<std::uint8_t> scratch(kNoiseMaxMessage);
  for (int step = 0; step < 3; ++step) {
    if (step != 1) {
      auto n = hs.write_message(payload, std::span(buf).subspan(2));
      EXPECT_TRUE(n.ok());
      buf[0] = static_cast<std::uint8_t>(*n >> 8);
      buf[1] = static_cast<std::uint8_t>(*n);
      co_await asio::async_write(s, asio::buffer(buf.data(), 2 + *n), use_awaitable);
      wire_sizes.push_back(2 + *n);
      continue;
    }
    co_await asio::async_read(s, asio::buffer(buf.data(), 2), use_awaitable);
    const std::size_t length = (std::size_t{buf[0]} << 8) | buf[1];
    co_await asio::async_read(s, asio::buffer(buf.data() + 2, length), use_awaitable);
    wire_sizes.push_back(2 + length);
    EXPECT_TRUE(hs.read_message(Bytes(buf.data() + 2, length), scratch).ok());
  }
  TransportCipher recv(hs.split().recv, ChaChaPoly::Direction::Open);
  co_await asio::async_read(s, asio::buffer(buf.data(), 2), use_awaitable);
  const std::size_t length = (std::size_t{buf[0]} << 8) | buf[1];
  co_await asio::async_read(s, asio::buffer(buf.data() + 2, length), use_awaitable);
  auto n = recv.decrypt(0, Bytes(buf.data() + 2, length), scratch.data());
  EXPECT_TRUE(n.ok());
  if (n.ok())
    first_plaintext.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*n));
}

awaitable<void> respond_and_send_bye(tcp::socket s, std::optional<std::string>& peer_id) {
  auto channel = co_await handshake(std::move(s), false, kKeyB);
  EXPECT_TRUE(channel.ok()) << (channel.ok() ? "" : channel.error().message());
  if (!channel.ok()) co_return;
  peer_id = channel->peer_id;
  const Frame bye = frame::Bye{};
  EXPECT_TRUE((co_await send_frame(channel->writer, bye)).ok());
}

TEST(Handshake, WireCarriesThreeLengthPrefixedMessagesAndPayloadsAreIgnored) {
  struct Case {
    std::string payload;
    std::vector<std::size_t> wire_sizes;
  };
  const Case cases[] = {
      {"", {34, 98, 66}}, {"hello", {39, 98, 71}},  // the responder's own message 2 is empty
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto [dialer, accepted] = loopback_pair(io);
    std::vector<std::size_t> sizes;
    std::vector<std::uint8_t> plaintext;
    std::optional<std::string> peer_id;
    spawn(io, manual_initiator(std::move(dialer), bytes_of(c.payload), sizes, plaintext));
    spawn(io, respond_and_send_bye(std::move(accepted), peer_id));
    run_all(io);
    EXPECT_EQ(sizes, c.wire_sizes) << c.payload;
    EXPECT_EQ(peer_id, device_id_from_key(x25519_public_key(kKeyA)));
    // The first transport message: nonce 0, type 0, the JSON text.
    std::vector<std::uint8_t> expected{0};
    const std::string bye = frame_to_json(frame::Bye{});
    expected.insert(expected.end(), bye.begin(), bye.end());
    EXPECT_EQ(plaintext, expected);
  }
}

// A responding peer that reads the first message and answers with `reply`,
// then closes or stays silent until the other side goes.
awaitable<void> scripted_responder(tcp::socket s, std::vector<std::uint8_t> reply, bool close) {
  std::vector<std::uint8_t> first(34);
  co_await asio::async_read(s, asio::buffer(first), use_awaitable);
  if (!reply.empty()) co_await asio::async_write(s, asio::buffer(reply), use_awaitable);
  if (close) co_return;
  std::vector<std::uint8_t> rest;
  co_await read_to_end(std::move(s), rest);
}

awaitable<void> dial(tcp::socket s, HandshakeOptions options,
                     std::optional<Result<SecureChannel>>& out) {
  out.emplace(co_await handshake(std::move(s), true, kKeyA, options));
}

TEST(Handshake, FailsOnABrokenPeer) {
  // A length of 96, then 40 of its bytes, or all 96 of them as garbage.
  std::vector<std::uint8_t> partial_body(2 + 40, 0x5a);
  std::vector<std::uint8_t> garbage(2 + 96, 0x01);
  partial_body[0] = garbage[0] = 0;
  partial_body[1] = garbage[1] = 96;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> reply;
    bool close;
    std::string error;
  };
  const Case cases[] = {
      {"closes after one byte of a length",
       {0},
       true,
       "error (unexpected eof): unexpected end of file"},
      {"closes inside a message", partial_body, true, "error (unexpected eof): early eof"},
      {"sends an empty message", {0, 0}, false, "error (invalid data): noise: message too short"},
      {"sends garbage", garbage, false, "error (invalid data): noise: decryption failed"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto [dialer, accepted] = loopback_pair(io);
    std::optional<Result<SecureChannel>> result;
    spawn(io, dial(std::move(dialer), {}, result));
    spawn(io, scripted_responder(std::move(accepted), c.reply, c.close));
    run_all(io);
    ASSERT_TRUE(result && !*result) << c.name;
    EXPECT_EQ(error_text(result->error()), c.error) << c.name;
  }
}

TEST(Handshake, TimesOutOnASilentPeer) {
  asio::io_context io;
  auto [dialer, accepted] = loopback_pair(io);
  std::optional<Result<SecureChannel>> result;
  const auto limit = std::chrono::milliseconds(150);
  const auto start = Clock::now();
  spawn(io, dial(std::move(dialer), HandshakeOptions{.timeout = limit}, result));
  spawn(io, scripted_responder(std::move(accepted), {}, false));
  run_all(io);
  EXPECT_GE(Clock::now() - start, limit);
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(error_text(result->error()), "error (timed out): handshake timed out");
}

TEST(Handshake, DifferentProloguesFailOnBothSides) {
  asio::io_context io;
  auto [dialer, accepted] = loopback_pair(io);
  std::optional<Result<SecureChannel>> a, b;
  spawn(io, dial(std::move(dialer), HandshakeOptions{.prologue = "wobblefern/1"}, a));
  spawn(io, handshake(std::move(accepted), false, kKeyB), b);
  run_all(io);
  ASSERT_TRUE(a && !*a && b && !*b);
  // The dialer cannot authenticate message 2 and closes; the responder then
  // sees the stream end where message 3 should be.
  EXPECT_EQ(error_text(a->error()), "error (invalid data): noise: decryption failed");
  EXPECT_EQ(error_text(b->error()), "error (unexpected eof): unexpected end of file");
}

// An int socket option of `fd`, or -1 when it cannot be read.
int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, name, &value, &size) != 0) return -1;
  return value;
}

// A peer that goes away unannounced (a laptop closed) is noticed within
// about a minute on either side, and small frames leave at once.
TEST(Handshake, SetsNoDelayAndKeepAliveOnBothSides) {
  asio::io_context io;
  auto [dialer, accepted] = loopback_pair(io);
  // Options belong to the socket, so a duplicate descriptor reads them back
  // after the channel has taken the socket.
  const platform::UniqueFd sides[] = {platform::UniqueFd(::dup(dialer.native_handle())),
                                      platform::UniqueFd(::dup(accepted.native_handle()))};
  std::optional<Result<SecureChannel>> a, b;
  spawn(io, handshake(std::move(dialer), true, kKeyA), a);
  spawn(io, handshake(std::move(accepted), false, kKeyB), b);
  run_all(io);
  ASSERT_TRUE(a && *a && b && *b);
  struct Option {
    const char* name;
    int level, option, expected;
  };
  const Option options[] = {
      {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"idle seconds", IPPROTO_TCP, platform::keepalive_idle_option(), 30},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 10},
      {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 3},
  };
  for (const platform::UniqueFd& side : sides) {
    const int fd = side.get();
    ASSERT_GE(fd, 0);
    for (const Option& o : options) {
      EXPECT_EQ(int_option(fd, o.level, o.option), o.expected) << o.name << " on fd " << fd;
    }
  }
}

}  // namespace
}  // namespace wf

namespace wf {
namespace {

awaitable<void> send_file_data_then_bye(SecureWriter& w, int messages) {
  for (int i = 0; i < messages; ++i) {
    w.plaintext().push_back(static_cast<std::uint8_t>(MessageType::FileData));
    std::fill_n(w.plaintext().extend(kPieceSize).begin(), kPieceSize, static_cast<std::uint8_t>(i));
    EXPECT_TRUE((co_await write_noise_message(w)).ok());
  }
  const Frame bye = frame::Bye{};
  EXPECT_TRUE((co_await send_frame(w, bye)).ok());
}

// Frames are built as named values before co_await: g++ 12 mishandles a
// braced temporary inside a co_await expression once the coroutine
// resumes on another thread.
awaitable<void> send_msgs_then_bye(SecureWriter& w, int frames) {
  for (int i = 0; i < frames; ++i) {
    const Frame msg = frame::Msg{std::to_string(i), std::string(1000, 'x'), i};
    EXPECT_TRUE((co_await send_frame(w, msg)).ok());
  }
  const Frame bye = frame::Bye{};
  EXPECT_TRUE((co_await send_frame(w, bye)).ok());
}

awaitable<void> count_file_data_until_bye(SecureReader& r, std::uint64_t& bytes) {
  for (int expected = 0;; ++expected) {
    auto m = co_await read_message(r);
    if (!m.ok() || std::holds_alternative<Frame>(*m) || std::holds_alternative<Closed>(*m)) {
      EXPECT_EQ(outcome(m), kBye);
      co_return;
    }
    const Bytes data = std::get<FileData>(*m).bytes;
    EXPECT_EQ(data.front(), static_cast<std::uint8_t>(expected));
    bytes += data.size();
  }
}

awaitable<void> count_frames_until_bye(SecureReader& r, int& frames) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto f = co_await read_frame_timeout(r, deadline);
    if (!f.ok() || !std::holds_alternative<Frame>(*f)) {
      ADD_FAILURE() << (f.ok() ? "no frame" : f.error().message());
      co_return;
    }
    if (std::holds_alternative<frame::Bye>(std::get<Frame>(*f))) co_return;
    ++frames;
  }
}

TEST_F(ChannelTest, HalvesWorkFromDifferentThreadsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(connect());
  std::uint64_t file_bytes = 0;
  int frames = 0;
  // Four tasks on a pool of threads: each half of each side may run on any
  // of them while its twin runs on another.
  spawn(io_, send_file_data_then_bye(dialer_->writer, 64));
  spawn(io_, count_file_data_until_bye(accepted_->reader, file_bytes));
  spawn(io_, send_msgs_then_bye(accepted_->writer, 300));
  spawn(io_, count_frames_until_bye(dialer_->reader, frames));
  io_.restart();
  std::vector<std::jthread> pool;  // joined on every path
  for (int i = 0; i < 4; ++i) pool.emplace_back([this] { io_.run(); });
  for (auto& t : pool) t.join();
  EXPECT_EQ(file_bytes, 64 * kPieceSize);
  EXPECT_EQ(frames, 300);
}

}  // namespace
}  // namespace wf
