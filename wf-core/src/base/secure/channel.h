// The secure channel between two devices: the Noise XX handshake over a TCP
// connection, and the encrypted message layer after it.
//
// On the wire every message is a 2-byte big-endian length and that many
// bytes. After the handshake a message is the ChaCha20-Poly1305 encryption
// of a type byte and a payload, with the direction's message counter as
// nonce:
//   0  the last (or only) piece of one frame's JSON text
//   1  a piece of a frame's JSON text; more pieces follow
//   2  raw file data of the current transfer
// A frame's JSON text is at most 16 MiB and travels in pieces of 65518
// bytes, so that a full piece fills a message to the Noise maximum.
//
// Failures are I/O errors: kind invalid data for every protocol violation
// ("noise: {}", "bad frame: {}", "frame too large", "empty message",
// "unknown message type {}", "unexpected file data", "peer sent no static
// key") and for a frame that lost its room in the node's frame memory
// ("frame memory is full"), kind timed out for "handshake timed out", kind
// unexpected end of file for "early eof". A stream that ends between two
// messages is Closed, not an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "async/cancellation_token.h"
#include "secure/crypto.h"
#include "secure/frame.h"
#include "secure/frame_assembly.h"
#include "secure/frame_memory.h"
#include "secure/noise.h"
#include "util/result.h"

namespace wf {

inline constexpr std::string_view kPrologue = "wobblefern/2";
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
// Payload bytes of one message: a piece of frame text or of file data.
inline constexpr std::size_t kPieceSize = 65518;
// The longest JSON text of one frame.
inline constexpr std::size_t kMaxFrameSize = 16 * 1024 * 1024;
// The longest frame before the greeting is done: a hello or its answer
// fits in a few KiB, so a peer nobody knows yet cannot make the node hold
// megabytes.
inline constexpr std::size_t kMaxGreetingFrame = 16 * 1024;
// How long a frame that has begun may take to arrive whole: a peer cannot
// hold the memory of an unfinished frame for good.
inline constexpr std::chrono::seconds kFrameCompletionTimeout{60};
// The largest message on the wire: its length and 65535 bytes.
inline constexpr std::size_t kMaxWireMessage = 2 + kNoiseMaxMessage;
// What a reader half keeps of the stream ahead of the current message
// when it asks for room (SecureReader::set_buffer_size): about 512 KiB,
// sized to hold eight of the largest messages and the length of a ninth.
// One socket read then brings a run of file-data messages that are taken
// without waiting, and a stream of full messages never leaves a partial
// one to move to the front when the buffer fills. Pages are touched only
// as far as the traffic reaches.
inline constexpr std::size_t kReadBufferSize = 8 * kMaxWireMessage + 2;
// What a reader keeps otherwise: room for the largest message, so that a
// connection that sends much more than it is read holds no more than that.
inline constexpr std::size_t kSmallReadBuffer = kMaxWireMessage;
// The error of a read whose frame the reader's gate declined (see
// SecureReader::gate_frames), kind invalid data.
inline constexpr std::string_view kFrameDeclined = "frame declined before decoding";
// The error of a write that had to wait for the peer after the writer's
// stop signal fired (see SecureWriter::stop_waiting_on).
inline constexpr std::string_view kWriteStopped = "write stopped";
// What can lie unread between a writer and its peer's program: the
// writer's socket buffer (at most 4 MiB under the usual settings), the
// peer's socket buffer, and the peer's own read buffer. A peer's system
// widens its buffer only as its program reads (to a few times what it read
// in one round trip, 6 MiB at most on Linux and 4 MiB on macOS under the
// usual settings, a few tens of MiB where raised by hand), so a connection
// that has carried little holds little: kUnreadAtFirst, and four times
// what it carried more, up to kUnreadAtMost. A peer that has taken more
// than that since some moment has read some of what was written after it.
inline constexpr std::uint64_t kUnreadAtFirst = 16 * 1024 * 1024;
inline constexpr std::uint64_t kUnreadAtMost = 64 * 1024 * 1024;
// The bound above for a connection that has carried `written` bytes.
std::uint64_t unread_bound(std::uint64_t written);

// What a writer allows a peer at work (see allow_peer_work_until): the end
// of its work, the bytes it has taken since, and how many show that it
// has read on.
struct PeerWork {
  std::chrono::steady_clock::time_point until;
  std::uint64_t taken = 0;
  std::uint64_t read_on = 0;
};
// What a writer knows of its peer's reading: the bytes its socket has
// taken, all told, and the allowance for the peer's work while it stands.
struct PeerWatch {
  std::uint64_t written = 0;
  std::optional<PeerWork> work;
};

enum class MessageType : std::uint8_t { LastPiece = 0, MorePieces = 1, FileData = 2 };

// Turns an error of the Noise layer into the channel's "noise: {}" error of
// kind invalid data.
Error noise_io_error(const Error& noise_error);

// TCP_NODELAY, and keep-alive probes after 30 s of silence, every 10 s, 3
// of them. Failures are ignored: the first failing keep-alive setting skips
// the rest.
void set_peer_socket_options(asio::ip::tcp::socket& socket);

// The plaintext of the message being sent: a type byte and its payload, at
// most 65535 bytes (of which a message can carry 65519). Owned by a
// SecureWriter. Fill it in place (extend) to send file data without a copy.
class PlaintextBuffer {
 public:
  static constexpr std::size_t kCapacity = 65535;

  PlaintextBuffer(const PlaintextBuffer&) = delete;
  PlaintextBuffer& operator=(const PlaintextBuffer&) = delete;

  void clear() { size_ = 0; }
  // REQUIRES: size() < kCapacity.
  void push_back(std::uint8_t byte);
  // REQUIRES: size() + bytes.size() <= kCapacity.
  void append(Bytes bytes);
  // Grows the content by n bytes and gives them to be filled.
  // REQUIRES: size() + n <= kCapacity.
  std::span<std::uint8_t> extend(std::size_t n);

  std::size_t size() const { return size_; }
  Bytes bytes() const { return {data_, size_}; }

 private:
  friend class SecureWriter;
  explicit PlaintextBuffer(std::uint8_t* storage) : data_(storage) {}
  PlaintextBuffer(PlaintextBuffer&&) = default;
  PlaintextBuffer& operator=(PlaintextBuffer&&) = default;

  std::uint8_t* data_;
  std::size_t size_ = 0;
};

// The sending half of a channel: the connection's write direction, the
// send key and the send counter. Destroying it shuts down the sending
// direction at once (the peer's reader sees the end of the stream) while
// the reader half may go on receiving.
// One task at a time; the two halves share nothing and may be used from
// different threads.
class SecureWriter {
 public:
  // `socket` is a connected socket (its own descriptor: handshake gives
  // the writer a duplicate of the reader's); `send_key` the transport key
  // of this direction. The counter starts at 0.
  SecureWriter(asio::ip::tcp::socket socket, const Key32& send_key);
  ~SecureWriter();
  SecureWriter(SecureWriter&&) noexcept;
  SecureWriter& operator=(SecureWriter&&) = delete;
  SecureWriter(const SecureWriter&) = delete;
  SecureWriter& operator=(const SecureWriter&) = delete;

  // The plaintext that write_noise_message sends next.
  PlaintextBuffer& plaintext() { return plaintext_; }

  // Shuts down the sending direction now (the peer's reader sees the end of
  // the stream); a failure is ignored. Later writes fail.
  void shutdown_send();

  // How long a write may wait for the peer to take bytes: a write that has
  // waited that long with nothing taken fails with "write timed out" (kind
  // timed out), and the writer must not be used again. Every byte taken
  // starts the wait anew. No limit at first.
  void limit_write_wait(std::chrono::steady_clock::duration limit) { write_wait_ = limit; }
  // The peer is at work until `until` and takes nothing meanwhile (it
  // reads back what it holds before it reads on): a write that waits for
  // it has its limit counted from `until`, so that it fails no sooner than
  // `until` plus the limit. The allowance stands only while the peer may
  // still be at that work: once it has taken more bytes written after this
  // call than can lie unread between the two (unread_bound of what was
  // written before), it has read some of them, so its work is done, and
  // from then on every wait counts the limit alone. Replaces an earlier
  // allowance; none at first.
  void allow_peer_work_until(std::chrono::steady_clock::time_point until) {
    peer_.work = PeerWork{until, 0, unread_bound(peer_.written)};
  }
  // When a wait for the peer that begins now and may last `limit` ends:
  // `limit` from now, or from the end of the peer's work while the
  // allowance stands and that end is later. Waits of the caller's own on
  // the peer (for its answers) count so too.
  std::chrono::steady_clock::time_point wait_deadline(
      std::chrono::steady_clock::duration limit) const;
  // A write that has to wait for the peer to take bytes gives up when
  // `stop` fires, with kWriteStopped, and at once when it has fired: what
  // the socket takes without waiting still goes out. The writer must not
  // be used for more than such writes afterwards. None at first.
  void stop_waiting_on(CancellationToken stop) { stop_ = std::move(stop); }

  // Seals the plaintext as the next message and holds it instead of
  // writing it: it goes out with the next write (write_noise_message,
  // send_frame or write_held), so that several small messages take one
  // system call. The bytes on the wire are the same. The plaintext is empty
  // afterwards.
  Status hold_message();
  // The bytes of the messages held.
  std::size_t held() const { return held_.size(); }

 private:
  friend asio::awaitable<Status> write_noise_message(SecureWriter& writer);
  friend asio::awaitable<Status> write_held(SecureWriter& writer);

  // Seals the plaintext in place as the next message: its length on the
  // wire, from out_.
  Result<std::size_t> seal();

  asio::ip::tcp::socket socket_;
  TransportCipher cipher_;
  std::uint64_t counter_ = 0;
  std::optional<std::chrono::steady_clock::duration> write_wait_;
  PeerWatch peer_;                         // see allow_peer_work_until
  std::optional<CancellationToken> stop_;  // see stop_waiting_on
  // 2 length bytes, then the plaintext, sealed in place with its tag after.
  std::unique_ptr<std::uint8_t[]> out_;
  PlaintextBuffer plaintext_;
  std::vector<std::uint8_t> held_;  // sealed messages not yet written
};

// The payload of one file-data message, lent from the reader: valid until
// the next read on the same reader.
struct FileData {
  Bytes bytes;
};
// The stream ended cleanly between two messages.
struct Closed {};
// The deadline of read_frame_timeout, or the idle limit of
// read_message_within, passed first.
struct TimedOut {};
// The token of read_message_within fired first.
struct Stopped {};

using ChannelMessage = std::variant<Frame, FileData, Closed>;
using TimedFrame = std::variant<Frame, Closed, TimedOut>;
using WatchedMessage = std::variant<Frame, FileData, Closed, TimedOut, Stopped>;

// The receiving half of a channel: the connection's read direction behind a
// buffer (kSmallReadBuffer bytes unless asked for more), the receive key and
// counter, and the assembly of a frame that arrives in pieces. One task at
// a time. A read that finds its message there does not wait, so a peer
// that keeps the connection full would keep the thread to its reader's
// task: every few messages, and every few pieces of a long frame, a read
// lets the runtime's other tasks run first.
class SecureReader {
 public:
  // As SecureWriter, for the receiving direction.
  SecureReader(asio::ip::tcp::socket socket, const Key32& recv_key);
  ~SecureReader();
  SecureReader(SecureReader&&) noexcept;
  SecureReader& operator=(SecureReader&&) = delete;
  SecureReader(const SecureReader&) = delete;
  SecureReader& operator=(const SecureReader&) = delete;

  // The longest frame text taken from now on ("frame too large" beyond it);
  // kMaxFrameSize at first.
  void limit_frames(std::size_t max_frame) { max_frame_ = max_frame; }
  // The time a frame has to be whole after its first piece;
  // kFrameCompletionTimeout at first (tests shorten it).
  void limit_frame_time(std::chrono::steady_clock::duration limit) { frame_time_ = limit; }
  // Puts the frames this reader puts together from pieces within the
  // node's `memory` (secure/frame_memory.h): a frame that finds no room
  // there, or whose room is taken for another frame, ends the read with
  // kFrameMemoryFull (the reader is unusable then). Without it only the
  // frame limit bounds a frame. REQUIRES: no frame begun.
  void share_frame_memory(std::shared_ptr<FrameMemory> memory) {
    assembly_.share(std::move(memory));
  }
  // Asked, once a frame that came in pieces is whole and before it is
  // decoded, with the most that decoding it may hold besides its text
  // (frame_decoding_bound, about its size for a frame of long texts), and
  // awaited: true has it decoded, false drops it undecoded (its memory goes
  // back at once) and fails the read with kFrameDeclined, after which the
  // reader is still on a message boundary. So a caller that must bound what
  // a peer's frames cost can count what decoding one holds before any of it
  // is made, and may wait for room first; the read's deadline does not
  // bound that wait, the frame whose room in the frame memory is taken
  // meanwhile ends the read with kFrameMemoryFull, and a peer that leaves
  // meanwhile (closes or breaks the connection) ends the wait and the read,
  // Closed, its frame dropped. A frame of one piece is decoded without
  // asking. None (the default): every frame is decoded.
  using FrameGate = std::function<asio::awaitable<bool>(std::size_t bytes)>;
  void gate_frames(FrameGate gate) { gate_ = std::move(gate); }

  // The size of the read buffer from now on (at least kSmallReadBuffer;
  // kSmallReadBuffer at first). A buffer of another size is given back now
  // when it holds nothing, else as soon as it does; the next read makes
  // one of the new size. So a large buffer is held only while it is needed.
  void set_buffer_size(std::size_t bytes);

  // Whether bytes of a next message have arrived (in the buffer or on the
  // socket), so that a read would not wait for the peer. For a receiver
  // that holds back work until the stream pauses.
  bool input_pending();

  // Awaits `op` unless the peer leaves first: nothing then, and `op` has
  // been cancelled and has ended. The peer leaves when its end of the
  // stream or a break of the connection arrives; one that sends more is
  // still there until it closes. Nothing of the stream is read. For a
  // caller that waits on something else between its reads (room for what
  // the peer sent), so that a peer gone does not keep what it waits for;
  // no read may be under way meanwhile.
  asio::awaitable<std::optional<bool>> unless_peer_leaves(asio::awaitable<bool> op);

 private:
  // What a wait for the peer's bytes gives up on: a deadline, and the
  // signal that the frame being put together lost its room.
  struct Limits {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    const CancellationToken* given_up = nullptr;
  };
  // What next() gives: a message, or TimedOut when a deadline passed.
  using Incoming = std::variant<Frame, FileData, Closed, TimedOut>;
  enum class Fill { Ready, Ended, Late };

  friend asio::awaitable<Result<ChannelMessage>> read_message(SecureReader& reader);
  friend Result<std::optional<ChannelMessage>> take_message(SecureReader& reader);

  // Moves the bytes that have already reached the socket into the reader's
  // buffer, for take_message, without waiting: true when some came. Nothing
  // happens when none are there (nor at the stream's end: the next read
  // reports it). After an error the reader must not be used again.
  Result<bool> read_arrived(SecureReader& reader);
  friend Result<bool> read_arrived(SecureReader& reader);
  friend asio::awaitable<Result<std::optional<Frame>>> read_frame(SecureReader& reader);
  friend asio::awaitable<Result<TimedFrame>> read_frame_timeout(
      SecureReader& reader, std::chrono::steady_clock::time_point deadline);
  friend asio::awaitable<Result<WatchedMessage>> read_message_within(
      SecureReader& reader, const CancellationToken& token,
      std::chrono::steady_clock::duration idle_limit);

  // Counts the message about to be read; every few of them the runtime's
  // other tasks run first.
  asio::awaitable<void> take_turn();
  // Reads the next message; file data is refused when `frames_only`.
  asio::awaitable<Result<Incoming>> next(
      bool frames_only, std::optional<std::chrono::steady_clock::time_point> deadline);
  // Makes n bytes available from begin_; Ended when the stream ends first,
  // Late when the deadline passes first, kFrameMemoryFull when the frame
  // being put together lost its room.
  asio::awaitable<Result<Fill>> ensure(std::size_t n, Limits limits);
  // next() over the buffered bytes only: nothing when it would have to
  // wait for the peer (the pieces of a frame taken so far stay assembled).
  Result<std::optional<Incoming>> next_buffered(bool frames_only);
  // One read of what has reached the socket, never waiting.
  Result<bool> read_arrived();
  // Whether the next message lies whole in the buffer.
  bool message_buffered() const;
  // Gives back a buffer of another size than the one asked for when it
  // holds nothing.
  void drop_unfit_buffer();
  // Makes sure there is a buffer, of the size asked for unless the one
  // there still holds bytes.
  void fit_buffer();
  // Opens the message of `length` bytes at begin_ + 2 and takes it: the
  // message to give, or nothing after a piece of an unfinished frame.
  Result<std::optional<Incoming>> consume(std::size_t length, bool frames_only);
  // A decoded frame as next() gives it, or the error of one that does not
  // read.
  static Result<std::optional<Incoming>> decoded_frame(Result<Frame> frame);
  // Asks the gate about the whole frame that waits for it, and decodes it
  // or drops it as the gate says.
  asio::awaitable<Result<Incoming>> pass_gate();
  // Returns once the peer has left (see unless_peer_leaves).
  asio::awaitable<void> until_peer_leaves();
  // Decrypts the message of `length` bytes at begin_ + 2 in place and
  // consumes it; gives its plaintext.
  Result<std::span<std::uint8_t>> open_message(std::size_t length);

  asio::ip::tcp::socket socket_;
  TransportCipher cipher_;
  std::uint64_t counter_ = 0;
  std::unique_ptr<std::uint8_t[]> buf_;  // made at the first read
  std::size_t size_ = 0;                 // of buf_
  std::size_t wanted_size_ = kSmallReadBuffer;
  std::size_t begin_ = 0;  // the unread bytes are [begin_, end_)
  std::size_t end_ = 0;
  FrameAssembly assembly_;  // the pieces of a frame so far
  std::size_t max_frame_ = kMaxFrameSize;
  // When the frame being assembled must be complete.
  std::chrono::steady_clock::duration frame_time_ = kFrameCompletionTimeout;
  std::chrono::steady_clock::time_point frame_deadline_{};
  FrameGate gate_;  // see gate_frames
  // A frame is whole and waits for the gate's answer before it is decoded.
  bool gated_ = false;
  // Messages given since the reader last let other tasks run.
  int given_in_turn_ = 0;
};

// A finished handshake: both halves, and who the peer is.
struct SecureChannel {
  SecureReader reader;
  SecureWriter writer;
  std::string peer_id;  // device id of the peer's static key
  asio::ip::tcp::endpoint peer_address;
};

// The protocol's values; tests change them to provoke failures quickly.
struct HandshakeOptions {
  std::string_view prologue = kPrologue;
  std::chrono::steady_clock::duration timeout = kHandshakeTimeout;
};

// Runs the Noise XX handshake on a connected socket, as initiator on the
// dialling side and responder on the accepting side, with empty payloads;
// the whole exchange must end within options.timeout ("handshake timed
// out"). Takes the socket; on failure it is closed.
asio::awaitable<Result<SecureChannel>> handshake(asio::ip::tcp::socket socket, bool initiator,
                                                 Key32 local_private,
                                                 HandshakeOptions options = {});

// Seals the writer's plaintext as one message with the next send counter
// and writes it completely, after the messages held. The plaintext is empty
// afterwards.
asio::awaitable<Status> write_noise_message(SecureWriter& writer);

// Writes the messages held completely; nothing when none are.
asio::awaitable<Status> write_held(SecureWriter& writer);

// Holds one frame as send_frame sends it (see SecureWriter::hold_message),
// with the same refusal of a text over 16 MiB.
Status hold_frame(SecureWriter& writer, const Frame& frame);

// Writes one frame as compact JSON in pieces. Refuses a text over 16 MiB
// with "frame too large" and sends nothing then. The frame is taken by
// value so that the coroutine never refers to a caller's temporary.
asio::awaitable<Status> send_frame(SecureWriter& writer, Frame frame);

// Reads the next frame or file-data message. After "bad frame: {}",
// "unknown message type {}", "empty message", "unexpected file data" and
// kFrameDeclined the reader is still aligned on a message boundary; after
// any other error, or an abandoned call, it must not be used again.
asio::awaitable<Result<ChannelMessage>> read_message(SecureReader& reader);

// read_message without waiting: the next message when it has arrived
// whole, nothing when a read would wait for the peer. A data loop that
// must stay cancellable takes what is buffered this way and races only
// the reads that wait, which costs far less than a race per message.
Result<std::optional<ChannelMessage>> take_message(SecureReader& reader);

// read_message for a data loop that must stay cancellable and must not
// wait for a silent peer for ever: Stopped when `token` has fired (it is
// looked at first, and watched while the read waits), TimedOut when the
// read waited `idle_limit` for the peer's next bytes. A message that has
// arrived whole, in the reader's buffer or on the socket, is taken at once
// (take_message, read_arrived), which costs far less than a race per
// message; only a read that waits for the peer is raced against the token
// and the limit. A message that comes together with the limit is still
// given, the failure of a read cut off by it is not. After Stopped or
// TimedOut the reader must not be used again.
asio::awaitable<Result<WatchedMessage>> read_message_within(
    SecureReader& reader, const CancellationToken& token,
    std::chrono::steady_clock::duration idle_limit);

// read_message for callers that accept frames only: file data is the error
// "unexpected file data". Nothing (nullopt) is Closed, and so is a frame
// whose pieces did not all come within kFrameCompletionTimeout of its first
// (the reader is unusable then).
asio::awaitable<Result<std::optional<Frame>>> read_frame(SecureReader& reader);

// read_frame until `deadline`: gives TimedOut when it passes while the read
// waits for bytes (the reader is unusable then). What is already buffered
// is given even after the deadline.
asio::awaitable<Result<TimedFrame>> read_frame_timeout(
    SecureReader& reader, std::chrono::steady_clock::time_point deadline);

}  // namespace wf
