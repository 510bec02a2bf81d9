#include "secure/channel.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include <openssl/crypto.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/race.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"
#include "secure/device_id.h"
#include "store/ids_and_text.h"

namespace wf {

namespace {

using asio::ip::tcp;

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

Error io_error(const asio::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) return Error::from_errno(ec.value());
  return Error(ec.message());
}

Error invalid_data(std::string message) {
  return Error(std::move(message), ErrorKind::InvalidData);
}

Error early_eof() { return Error("early eof", ErrorKind::UnexpectedEof); }

bool would_block(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

std::size_t read_be16(const std::uint8_t* p) { return (std::size_t{p[0]} << 8) | p[1]; }

void write_be16(std::uint8_t* p, std::size_t n) {
  p[0] = static_cast<std::uint8_t>(n >> 8);
  p[1] = static_cast<std::uint8_t>(n);
}

asio::awaitable<Status> wait_readable(tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kAsTuple);
  if (ec) co_return io_error(ec);
  co_return Status();
}

asio::awaitable<Status> wait_writable(tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kAsTuple);
  if (ec) co_return io_error(ec);
  co_return Status();
}

// Pieces of one frame taken in a row before the reader lets other tasks
// run: 128 KiB, a fraction of a millisecond's work.
constexpr int kPiecesPerTurn = 2;
// Messages a reader gives in a row before it lets other tasks run: what
// its task does with each (a small file's opening and moving into place)
// is work of its own, and a peer that keeps the connection full must not
// hold a runtime of one thread, another device's greeting waiting behind
// it.
constexpr int kMessagesPerTurn = 8;

// Puts the calling task at the back of the runtime's queue.
asio::awaitable<void> let_others_run() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

Error frame_memory_full() { return invalid_data(std::string(kFrameMemoryFull)); }

// One read of what the socket holds, waiting until it holds something:
// the number of bytes, 0 at the end of the stream, or nothing when the
// deadline passed while waiting; kFrameMemoryFull when `given_up` fires
// while waiting. Reading before waiting lets bytes that have arrived win
// over a deadline that has just passed.
asio::awaitable<Result<std::optional<std::size_t>>> read_some(
    tcp::socket& socket, asio::mutable_buffer into, std::optional<Clock::time_point> deadline,
    const CancellationToken* given_up = nullptr) {
  for (;;) {
    asio::error_code ec;
    const std::size_t n = socket.read_some(into, ec);
    if (!ec) co_return std::optional<std::size_t>(n);
    if (ec == asio::error::eof) co_return std::optional<std::size_t>(0);
    if (ec == asio::error::interrupted) continue;
    if (!would_block(ec)) co_return io_error(ec);
    if (given_up != nullptr) {
      // The signal comes with a frame begun, which always has a deadline.
      auto waited = co_await race(wait_readable(socket), *given_up,
                                  deadline.value_or(Clock::time_point::max()));
      if (waited.has_value() && waited.value().ok()) continue;
      if (waited.cancelled()) co_return frame_memory_full();
      if (waited.timed_out()) co_return std::optional<std::size_t>();
      WF_CO_TRY(waited.value());
      continue;
    }
    if (!deadline) {
      WF_CO_TRY(co_await wait_readable(socket));
      continue;
    }
    auto waited = co_await within(wait_readable(socket), *deadline);
    if (!waited) co_return std::optional<std::size_t>();
    WF_CO_TRY(*waited);
  }
}

// When a wait for the peer that begins now and may last `limit` ends: see
// SecureWriter::wait_deadline.
Clock::time_point wait_end(const PeerWatch* peer, Clock::duration limit) {
  const Clock::time_point now = Clock::now();
  return (peer != nullptr && peer->work ? std::max(now, peer->work->until) : now) + limit;
}

// Counts `n` bytes taken by the socket toward what `peer` knows.
void count_taken(PeerWatch* peer, std::size_t n) {
  if (peer == nullptr) return;
  peer->written += n;
  if (peer->work && (peer->work->taken += n) > peer->work->read_on) peer->work.reset();
}

// Writes all of data, each wait for room lasting at most `wait_limit` when
// one is given, and ending when `stop` fires (at once when it has: only
// what the socket takes without waiting is written then). No write raises
// SIGPIPE, which the program leaves at its default: every send of Asio
// passes MSG_NOSIGNAL (on macOS, Asio sets SO_NOSIGPIPE on its sockets
// instead).
// `wait_limit`: how long a wait for the peer may last with nothing taken,
// counted from the end of the peer's work while `peer` allows it some
// (SecureWriter::allow_peer_work_until); the bytes taken count toward what
// `peer` knows.
asio::awaitable<Status> write_all(tcp::socket& socket, const std::uint8_t* data, std::size_t n,
                                  std::optional<Clock::duration> wait_limit = std::nullopt,
                                  const std::optional<CancellationToken>& stop = std::nullopt,
                                  PeerWatch* peer = nullptr) {
  while (n > 0) {
    asio::error_code ec;
    const std::size_t k = socket.write_some(asio::buffer(data, n), ec);
    if (!ec) {
      if (k == 0) co_return Error("failed to write whole buffer", ErrorKind::WriteZero);
      data += k;
      n -= k;
      count_taken(peer, k);
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    if (!would_block(ec)) co_return io_error(ec);
    if (!wait_limit && !stop) {
      WF_CO_TRY(co_await wait_writable(socket));
      continue;
    }
    if (stop && stop->is_cancelled()) co_return Error(std::string(kWriteStopped));
    const Clock::time_point deadline =
        wait_limit ? wait_end(peer, *wait_limit) : Clock::time_point::max();
    std::optional<Raced<Status>> waited;
    if (stop) {
      waited.emplace(co_await race(wait_writable(socket), *stop, deadline));
    } else {
      waited.emplace(co_await race(wait_writable(socket), deadline));
    }
    if (waited->has_value() && waited->value().ok()) continue;
    if (waited->cancelled()) co_return Error(std::string(kWriteStopped));
    if (waited->timed_out()) co_return Error("write timed out", ErrorKind::TimedOut);
    WF_CO_TRY(waited->value());
  }
  co_return Status();
}

// Reads exactly n bytes; gives how many arrived before the stream ended.
asio::awaitable<Result<std::size_t>> read_exact(tcp::socket& socket, std::uint8_t* data,
                                                std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    WF_CO_TRY_ASSIGN(std::optional<std::size_t> k,
                     co_await read_some(socket, asio::buffer(data + got, n - got), std::nullopt));
    if (*k == 0) break;
    got += *k;
  }
  co_return got;
}

struct HandshakeOutcome {
  TransportKeys keys;
  Key32 remote_static;
};

// The message exchange of the handshake, each message framed by its
// 2-byte length.
asio::awaitable<Result<HandshakeOutcome>> exchange_messages(tcp::socket& socket,
                                                            HandshakeState& state) {
  // The buffers take the size of each message as it comes, not the 64 KiB
  // a message may have: a connection that sends nothing holds next to
  // nothing. (With empty payloads our own messages are under 100 bytes.)
  constexpr std::size_t kOwnMessageRoom = 256;
  std::vector<std::uint8_t> message;
  std::vector<std::uint8_t> payload;
  while (!state.is_finished()) {
    if (state.is_write_turn()) {
      message.resize(2 + kOwnMessageRoom);
      auto n = state.write_message({}, std::span(message).subspan(2));
      if (!n) co_return noise_io_error(n.error());
      write_be16(message.data(), *n);
      WF_CO_TRY(co_await write_all(socket, message.data(), 2 + *n));
      continue;
    }
    std::uint8_t prefix[2];
    WF_CO_TRY_ASSIGN(std::size_t got, co_await read_exact(socket, prefix, 2));
    if (got < 2) co_return Error("unexpected end of file", ErrorKind::UnexpectedEof);
    const std::size_t length = read_be16(prefix);
    message.resize(length);
    payload.resize(length);
    WF_CO_TRY_ASSIGN(got, co_await read_exact(socket, message.data(), length));
    if (got < length) co_return early_eof();
    auto read = state.read_message(Bytes(message.data(), length), payload);
    if (!read) co_return noise_io_error(read.error());
  }
  if (!state.remote_static()) co_return invalid_data("peer sent no static key");
  co_return HandshakeOutcome{state.split(), *state.remote_static()};
}

// A second socket object on a duplicate of the descriptor, so that the
// reader and writer halves are separate objects that two threads may use
// at once.
Result<tcp::socket> duplicate(tcp::socket& socket, const tcp::endpoint& peer) {
  platform::UniqueFd fd(::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0));
  if (!fd.is_open()) return Error::last_os_error();
  tcp::socket copy(socket.get_executor());
  asio::error_code ec;
  copy.assign(peer.protocol(), fd.get(), ec);
  if (ec) return io_error(ec);
  (void)fd.release();  // the socket owns it now
  return copy;
}

}  // namespace

std::uint64_t unread_bound(std::uint64_t written) {
  const std::uint64_t grown =
      written > (kUnreadAtMost - kUnreadAtFirst) / 4 ? kUnreadAtMost - kUnreadAtFirst : 4 * written;
  return kUnreadAtFirst + grown;
}

Error noise_io_error(const Error& noise_error) {
  return invalid_data("noise: " + noise_error.message());
}

void set_peer_socket_options(tcp::socket& socket) {
  const int fd = socket.native_handle();
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int kKeepIdle = platform::keepalive_idle_option();
  struct Option {
    int level;
    int name;
    int value;
  };
  const Option keepalive[] = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                              {IPPROTO_TCP, kKeepIdle, 30},
                              {IPPROTO_TCP, TCP_KEEPINTVL, 10},
                              {IPPROTO_TCP, TCP_KEEPCNT, 3}};
  for (const Option& o : keepalive) {
    if (::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0) break;
  }
}

// ---- PlaintextBuffer ----

void PlaintextBuffer::push_back(std::uint8_t byte) {
  if (size_ >= kCapacity) std::terminate();
  data_[size_++] = byte;
}

void PlaintextBuffer::append(Bytes bytes) {
  if (bytes.size() > kCapacity - size_) std::terminate();
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

std::span<std::uint8_t> PlaintextBuffer::extend(std::size_t n) {
  if (n > kCapacity - size_) std::terminate();
  std::span<std::uint8_t> fresh(data_ + size_, n);
  size_ += n;
  return fresh;
}

// ---- SecureWriter ----

SecureWriter::SecureWriter(tcp::socket socket, const Key32& send_key)
    : socket_(std::move(socket)),
      cipher_(send_key, ChaChaPoly::Direction::Seal),
      out_(new std::uint8_t[2 + PlaintextBuffer::kCapacity + kAeadTagSize]),
      plaintext_(out_.get() + 2) {
  // Writes are tried at once and awaited only when the socket is full. A
  // failure here shows as the error of the first write.
  asio::error_code ec;
  socket_.non_blocking(true, ec);
}

SecureWriter::SecureWriter(SecureWriter&&) noexcept = default;

SecureWriter::~SecureWriter() {
  if (!socket_.is_open()) return;
  asio::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  socket_.close(ec);
}

void SecureWriter::shutdown_send() {
  asio::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
}

Clock::time_point SecureWriter::wait_deadline(Clock::duration limit) const {
  return wait_end(&peer_, limit);
}

Result<std::size_t> SecureWriter::seal() {
  auto sealed = cipher_.encrypt(counter_, plaintext_.bytes(), out_.get() + 2);
  plaintext_.clear();
  if (!sealed) return noise_io_error(sealed.error());
  ++counter_;
  write_be16(out_.get(), *sealed);
  return 2 + *sealed;
}

Status SecureWriter::hold_message() {
  WF_TRY_ASSIGN(const std::size_t n, seal());
  held_.insert(held_.end(), out_.get(), out_.get() + n);
  return Status();
}

asio::awaitable<Status> write_noise_message(SecureWriter& w) {
  if (!w.held_.empty()) {
    WF_CO_TRY(w.hold_message());
    co_return co_await write_held(w);
  }
  WF_CO_TRY_ASSIGN(const std::size_t n, w.seal());
  co_return co_await write_all(w.socket_, w.out_.get(), n, w.write_wait_, w.stop_, &w.peer_);
}

asio::awaitable<Status> write_held(SecureWriter& w) {
  if (w.held_.empty()) co_return Status();
  Status written = co_await write_all(w.socket_, w.held_.data(), w.held_.size(), w.write_wait_,
                                      w.stop_, &w.peer_);
  w.held_.clear();
  co_return written;
}

namespace {

// Puts piece `pos` of a frame's text in the writer's plaintext: at most
// kPieceSize bytes from `pos`, typed as the last piece or not. Gives the
// position of the next piece.
std::size_t next_piece(SecureWriter& writer, std::string_view text, std::size_t pos) {
  const std::size_t n = std::min(kPieceSize, text.size() - pos);
  const bool last = pos + n == text.size();
  PlaintextBuffer& pt = writer.plaintext();
  pt.clear();
  pt.push_back(static_cast<std::uint8_t>(last ? MessageType::LastPiece : MessageType::MorePieces));
  pt.append(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()) + pos, n));
  return pos + n;
}

}  // namespace

asio::awaitable<Status> send_frame(SecureWriter& writer, Frame frame) {
  const std::string text = frame_to_json(frame);
  if (text.size() > kMaxFrameSize) co_return invalid_data("frame too large");
  for (std::size_t pos = 0; pos < text.size();) {
    pos = next_piece(writer, text, pos);
    WF_CO_TRY(co_await write_noise_message(writer));
  }
  co_return Status();
}

Status hold_frame(SecureWriter& writer, const Frame& frame) {
  const std::string text = frame_to_json(frame);
  if (text.size() > kMaxFrameSize) return invalid_data("frame too large");
  for (std::size_t pos = 0; pos < text.size();) {
    pos = next_piece(writer, text, pos);
    WF_TRY(writer.hold_message());
  }
  return Status();
}

// ---- SecureReader ----

SecureReader::SecureReader(tcp::socket socket, const Key32& recv_key)
    : socket_(std::move(socket)), cipher_(recv_key, ChaChaPoly::Direction::Open) {
  asio::error_code ec;
  socket_.non_blocking(true, ec);
}

SecureReader::SecureReader(SecureReader&&) noexcept = default;
SecureReader::~SecureReader() = default;

void SecureReader::set_buffer_size(std::size_t bytes) {
  wanted_size_ = std::max(bytes, kSmallReadBuffer);
  drop_unfit_buffer();
}

void SecureReader::drop_unfit_buffer() {
  if (begin_ != end_ || size_ == wanted_size_) return;
  buf_.reset();
  size_ = 0;
  begin_ = end_ = 0;
}

void SecureReader::fit_buffer() {
  drop_unfit_buffer();
  if (buf_) return;
  buf_.reset(new std::uint8_t[wanted_size_]);
  size_ = wanted_size_;
}

bool SecureReader::input_pending() {
  if (end_ > begin_) return true;
  asio::error_code ec;
  return socket_.available(ec) > 0 && !ec;
}

asio::awaitable<Result<SecureReader::Fill>> SecureReader::ensure(std::size_t n, Limits limits) {
  // A drained buffer starts again at its front: no bytes to move later,
  // and traffic of small frames keeps to its first pages.
  if (begin_ == end_) begin_ = end_ = 0;
  fit_buffer();
  while (end_ - begin_ < n) {
    if (size_ - begin_ < n) {
      // Too little room after the unread bytes: move them to the front.
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    WF_CO_TRY_ASSIGN(std::optional<std::size_t> got,
                     co_await read_some(socket_, asio::buffer(buf_.get() + end_, size_ - end_),
                                        limits.deadline, limits.given_up));
    if (!got) co_return Fill::Late;
    if (*got == 0) co_return Fill::Ended;
    end_ += *got;
  }
  co_return Fill::Ready;
}

Result<std::span<std::uint8_t>> SecureReader::open_message(std::size_t length) {
  std::uint8_t* body = buf_.get() + begin_ + 2;
  auto opened = cipher_.decrypt(counter_, Bytes(body, length), body);
  if (!opened) return noise_io_error(opened.error());
  ++counter_;
  begin_ += 2 + length;
  return std::span<std::uint8_t>(body, *opened);
}

asio::awaitable<void> SecureReader::take_turn() {
  if (++given_in_turn_ < kMessagesPerTurn) co_return;
  given_in_turn_ = 0;
  co_await let_others_run();
}

asio::awaitable<Result<SecureReader::Incoming>> SecureReader::next(
    bool frames_only, std::optional<Clock::time_point> deadline) {
  // A whole frame that take_message left for the gate.
  if (gated_) co_return co_await pass_gate();
  co_await take_turn();
  for (int pieces = 1;; ++pieces) {
    Limits limits{deadline};
    // Once a frame has begun, the rest of it must come in time, and it
    // ends when its room is taken for another frame.
    if (!assembly_.empty()) {
      if (!deadline || frame_deadline_ < *deadline) limits.deadline = frame_deadline_;
      limits.given_up = assembly_.given_up_signal();
    }
    WF_CO_TRY_ASSIGN(Fill prefix, co_await ensure(2, limits));
    if (prefix == Fill::Late) co_return Incoming(TimedOut{});
    if (prefix == Fill::Ended) co_return Incoming(Closed{});
    const std::size_t length = read_be16(buf_.get() + begin_);
    WF_CO_TRY_ASSIGN(Fill body, co_await ensure(2 + length, limits));
    if (body == Fill::Late) co_return Incoming(TimedOut{});
    if (body == Fill::Ended) co_return early_eof();

    WF_CO_TRY_ASSIGN(std::optional<Incoming> got, consume(length, frames_only));
    if (got) co_return std::move(*got);
    if (gated_) co_return co_await pass_gate();
    // The pieces of a long frame that keep coming would keep this thread
    // to this reader: now and then the runtime's other tasks (another
    // device's greeting) go first.
    if (pieces % kPiecesPerTurn == 0) co_await let_others_run();
  }
}

Result<bool> SecureReader::read_arrived() {
  asio::error_code ec;
  // Only bytes already there: the read below then never meets the
  // stream's end, and an empty socket costs no read.
  if (socket_.available(ec) == 0 || ec) return false;
  if (begin_ == end_) begin_ = end_ = 0;
  fit_buffer();
  if (size_ - end_ < kMaxWireMessage) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const std::size_t got = socket_.read_some(asio::buffer(buf_.get() + end_, size_ - end_), ec);
  if (ec == asio::error::interrupted || would_block(ec) || ec == asio::error::eof) return false;
  if (ec) return io_error(ec);
  end_ += got;
  return got > 0;
}

bool SecureReader::message_buffered() const {
  if (end_ - begin_ < 2) return false;
  return end_ - begin_ >= 2 + read_be16(buf_.get() + begin_);
}

Result<std::optional<SecureReader::Incoming>> SecureReader::next_buffered(bool frames_only) {
  // A frame waiting for the gate is for next() to finish.
  while (!gated_ && message_buffered()) {
    WF_TRY_ASSIGN(std::optional<Incoming> got,
                  consume(read_be16(buf_.get() + begin_), frames_only));
    if (got) return got;
  }
  return std::optional<Incoming>();
}

Result<std::optional<SecureReader::Incoming>> SecureReader::consume(std::size_t length,
                                                                    bool frames_only) {
  WF_TRY_ASSIGN(std::span<std::uint8_t> plaintext, open_message(length));
  if (plaintext.empty()) return invalid_data("empty message");
  const std::uint8_t type = plaintext[0];
  const Bytes payload = plaintext.subspan(1);
  if (type == static_cast<std::uint8_t>(MessageType::FileData)) {
    if (frames_only) return invalid_data("unexpected file data");
    return std::optional<Incoming>(FileData{payload});
  }
  if (type > static_cast<std::uint8_t>(MessageType::FileData)) {
    return invalid_data("unknown message type " + std::to_string(type));
  }
  if (payload.size() > max_frame_ - std::min(max_frame_, assembly_.size())) {
    return invalid_data("frame too large");
  }
  const bool last = type == static_cast<std::uint8_t>(MessageType::LastPiece);
  if (last && assembly_.empty()) {
    // A frame of one piece is read where it was decrypted.
    return decoded_frame(frame_from_json(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())));
  }
  if (assembly_.empty()) frame_deadline_ = Clock::now() + frame_time_;
  WF_TRY(assembly_.append(payload, max_frame_));
  if (!last) return std::optional<Incoming>();
  if (gate_) {
    gated_ = true;
    return std::optional<Incoming>();
  }
  Result<Frame> frame = frame_from_json(assembly_.text());
  // The memory of a large frame goes back now, not with the session.
  assembly_.clear();
  return decoded_frame(std::move(frame));
}

Result<std::optional<SecureReader::Incoming>> SecureReader::decoded_frame(Result<Frame> frame) {
  // The reader's refusal may quote the peer's text, a tag of megabytes say:
  // the error keeps only its start.
  if (!frame) return invalid_data("bad frame: " + bound_announced(frame.error().message()));
  return std::optional<Incoming>(std::move(frame).value());
}

asio::awaitable<Result<SecureReader::Incoming>> SecureReader::pass_gate() {
  gated_ = false;
  // What decoding the frame may hold: the gate counts it before any of it
  // is made.
  const std::size_t bound = frame_decoding_bound(assembly_.text());
  std::optional<bool> decode;
  if (const CancellationToken* given_up = assembly_.given_up_signal()) {
    auto asked = co_await race(unless_peer_leaves(gate_(bound)), *given_up);
    if (!asked.finished()) co_return frame_memory_full();
    decode = asked.value();
  } else {
    decode = co_await unless_peer_leaves(gate_(bound));
  }
  if (!decode || !*decode) {
    assembly_.clear();
    // A peer gone while the gate waited: its frame goes with it.
    if (!decode) co_return Incoming(Closed{});
    co_return invalid_data(std::string(kFrameDeclined));
  }
  Result<Frame> frame = frame_from_json(assembly_.text());
  assembly_.clear();
  WF_CO_TRY_ASSIGN(std::optional<Incoming> got, decoded_frame(std::move(frame)));
  co_return std::move(*got);
}

namespace {

// How often a reader waiting on something else looks whether a peer that
// sent more than was read has closed behind it.
constexpr std::chrono::seconds kLookForTheEndAgain{1};

}  // namespace

asio::awaitable<void> SecureReader::until_peer_leaves() {
  const int fd = socket_.native_handle();
  for (;;) {
    if (end_ == begin_) {
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kAsTuple);
      if (ec == asio::error::operation_aborted) {
        throw std::system_error(ec);
      }
      if (ec) co_return;
      char byte = 0;
      const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) co_return;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        co_return;
      }
    }
    // Bytes wait to be read: the peer is there, and its end would come
    // behind them.
#if defined(POLLRDHUP)
    pollfd end{fd, POLLRDHUP, 0};
    if (::poll(&end, 1, 0) > 0 && (end.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      co_return;
    }
#endif
    co_await sleep_for(kLookForTheEndAgain);
  }
}

asio::awaitable<std::optional<bool>> SecureReader::unless_peer_leaves(asio::awaitable<bool> op) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, answer, left_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
          asio::co_spawn(ex, until_peer_leaves(), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)left_error;
  if (order[0] != 0) co_return std::nullopt;
  if (op_error) std::rethrow_exception(op_error);
  co_return answer;
}

asio::awaitable<Result<ChannelMessage>> read_message(SecureReader& reader) {
  WF_CO_TRY_ASSIGN(SecureReader::Incoming in, co_await reader.next(false, std::nullopt));
  switch (in.index()) {
    case 0: co_return ChannelMessage(std::move(std::get<0>(in)));
    case 1: co_return ChannelMessage(std::get<1>(in));
    default: co_return ChannelMessage(Closed{});
  }
}

Result<std::optional<ChannelMessage>> take_message(SecureReader& reader) {
  WF_TRY_ASSIGN(std::optional<SecureReader::Incoming> in, reader.next_buffered(false));
  if (!in) return std::optional<ChannelMessage>();
  if (auto* f = std::get_if<Frame>(&*in)) return std::optional<ChannelMessage>(std::move(*f));
  return std::optional<ChannelMessage>(std::get<FileData>(*in));
}

Result<bool> read_arrived(SecureReader& reader) { return reader.read_arrived(); }

namespace {

WatchedMessage watched(ChannelMessage message) {
  return std::visit([](auto& m) { return WatchedMessage(std::move(m)); }, message);
}

}  // namespace

asio::awaitable<Result<WatchedMessage>> read_message_within(SecureReader& reader,
                                                            const CancellationToken& token,
                                                            Clock::duration idle_limit) {
  co_await reader.take_turn();
  if (token.is_cancelled()) co_return WatchedMessage(Stopped{});
  for (bool again = true; again;) {
    WF_CO_TRY_ASSIGN(std::optional<ChannelMessage> buffered, take_message(reader));
    if (buffered) co_return watched(std::move(*buffered));
    WF_CO_TRY_ASSIGN(again, read_arrived(reader));
  }
  auto got = co_await race(read_message(reader), token, Clock::now() + idle_limit);
  if (got.cancelled()) co_return WatchedMessage(Stopped{});
  if (got.finished() || (got.has_value() && got.value().ok())) {
    Result<ChannelMessage>& read = got.value();
    if (!read) co_return std::move(read).error();
    co_return watched(std::move(*read));
  }
  co_return WatchedMessage(TimedOut{});
}

asio::awaitable<Result<std::optional<Frame>>> read_frame(SecureReader& reader) {
  WF_CO_TRY_ASSIGN(SecureReader::Incoming in, co_await reader.next(true, std::nullopt));
  if (auto* f = std::get_if<Frame>(&in)) co_return std::optional<Frame>(std::move(*f));
  co_return std::optional<Frame>();
}

asio::awaitable<Result<TimedFrame>> read_frame_timeout(SecureReader& reader,
                                                       Clock::time_point deadline) {
  WF_CO_TRY_ASSIGN(SecureReader::Incoming in, co_await reader.next(true, deadline));
  if (auto* f = std::get_if<Frame>(&in)) co_return TimedFrame(std::move(*f));
  if (std::holds_alternative<TimedOut>(in)) co_return TimedFrame(TimedOut{});
  co_return TimedFrame(Closed{});
}

// ---- Handshake ----

asio::awaitable<Result<SecureChannel>> handshake(tcp::socket socket, bool initiator,
                                                 Key32 local_private, HandshakeOptions options) {
  set_peer_socket_options(socket);
  asio::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) co_return io_error(ec);
  const Clock::time_point deadline = Clock::now() + options.timeout;
  socket.non_blocking(true, ec);
  if (ec) co_return io_error(ec);

  HandshakeState state(HandshakeState::Options{
      .initiator = initiator,
      .static_private = local_private,
      .prologue = Bytes(reinterpret_cast<const std::uint8_t*>(options.prologue.data()),
                        options.prologue.size()),
      .ephemeral_private = std::nullopt,
  });
  auto outcome = co_await within(exchange_messages(socket, state), deadline);
  if (!outcome) co_return Error("handshake timed out", ErrorKind::TimedOut);
  if (!*outcome) co_return std::move(*outcome).error();
  HandshakeOutcome& done = outcome->value();

  WF_CO_TRY_ASSIGN(tcp::socket write_side, duplicate(socket, peer));
  SecureChannel channel{SecureReader(std::move(socket), done.keys.recv),
                        SecureWriter(std::move(write_side), done.keys.send),
                        device_id_from_key(done.remote_static), peer};
  OPENSSL_cleanse(&done.keys, sizeof done.keys);
  OPENSSL_cleanse(local_private.data(), local_private.size());
  co_return std::move(channel);
}

}  // namespace wf
