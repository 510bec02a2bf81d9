// Pushes file data through one secure channel over loopback and the same
// bytes through a plain TCP socket, each side on its own thread, and prints
// both rates and their ratio, per round and as the median of the rounds,
// with the load average before and after.
//
//   bench_secure_channel [--rounds N] [MiB]     (defaults: 3 rounds, 1024)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "figures.h"
#include "machine_load.h"
#include "secure/channel.h"

namespace {

using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// With as_tuple an awaited wait hands back its error as a value instead of throwing. The plain
// loops ignore that value, because a broken socket reports its error again at the next read or
// write attempt.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

const wf::Key32 kSenderKey = {1};
const wf::Key32 kReceiverKey = {2};

// The sender's file data: a block as if just read from a file, cut into
// pieces of at most kPieceSize bytes, taken round and round until `total`
// bytes have gone.
class Pieces {
 public:
  // The 1 MiB block is filled here, and both senders build their Pieces before the first CPU
  // reading, so the filling is not counted in their CPU seconds.
  explicit Pieces(std::uint64_t total) : block_(1 << 20), left_(total) {
    for (std::size_t i = 0; i < block_.size(); ++i)
      block_[i] = static_cast<std::uint8_t>(i * 131 + 7);
  }
  bool next(wf::Bytes& piece) {
    if (left_ == 0) return false;
    // The third bound stops a piece at the end of the block. With at_ at 1,048,000, only 576 bytes
    // remain before 1,048,576, so the piece has at most 576 bytes and the next one starts again at
    // offset 0.
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({wf::kPieceSize, left_, block_.size() - at_}));
    piece = wf::Bytes(block_.data() + at_, n);
    left_ -= n;
    // The modulo keeps at_ below the block's size, so the distance to the end is at least 1 and a
    // piece is never empty while bytes are left.
    at_ = (at_ + n) % block_.size();
    return true;
  }

 private:
  std::vector<std::uint8_t> block_;
  std::uint64_t left_;
  std::size_t at_ = 0;
};

// User plus system time of the calling thread alone. Two readings can be subtracted only if both
// were taken on the same thread, which holds here because a single thread runs each side's
// context.
double thread_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  // Seconds and microseconds are summed apart, so no carry is needed: 1 s 600,000 us of user time
  // and 0 s 700,000 us of system time give 1 + 1.3 = 2.3.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct SideResult {
  double cpu_seconds = 0;
  std::uint64_t bytes = 0;
  Clock::time_point end;
};

// Marks the end of one side's work, begun at `cpu_start`.
void finish(SideResult& out, double cpu_start, std::uint64_t bytes) {
  out.cpu_seconds = thread_cpu_seconds() - cpu_start;
  out.bytes = bytes;
  out.end = Clock::now();
}

// ---- Secure channel ----

awaitable<void> channel_sender(tcp::socket socket, std::uint64_t total, SideResult& out) {
  // The dialing side passes true and the accepting side false, so the two ends take opposite roles
  // in the handshake.
  auto channel = co_await wf::handshake(std::move(socket), true, kSenderKey);
  if (!channel) {
    std::fprintf(stderr, "handshake: %s\n", channel.error().full_text().c_str());
    std::exit(1);
  }
  Pieces pieces(total);
  // Read after the handshake, so the CPU figure covers the data alone, while the run's wall time
  // includes both.
  const double cpu0 = thread_cpu_seconds();
  wf::SecureWriter& w = channel->writer;
  wf::Bytes piece;
  while (pieces.next(piece)) {
    // The writer's buffer is reused for every message, so it is emptied first; the message is then
    // one type byte followed by one piece.
    w.plaintext().clear();
    w.plaintext().push_back(static_cast<std::uint8_t>(wf::MessageType::FileData));
    w.plaintext().append(piece);
    auto st = co_await wf::write_noise_message(w);
    if (!st) {
      std::fprintf(stderr, "send: %s\n", st.error().full_text().c_str());
      std::exit(1);
    }
  }
  finish(out, cpu0, total);
}

awaitable<void> channel_receiver(tcp::socket socket, std::uint64_t total, SideResult& out) {
  auto channel = co_await wf::handshake(std::move(socket), false, kReceiverKey);
  if (!channel) {
    std::fprintf(stderr, "handshake: %s\n", channel.error().full_text().c_str());
    std::exit(1);
  }
  // The read-ahead of a transfer's data phase.
  channel->reader.set_buffer_size(wf::kReadBufferSize);
  const double cpu0 = thread_cpu_seconds();
  std::uint64_t got = 0;
  // The end is found by counting bytes, not by a closing message, so both sides must be given the
  // same total.
  while (got < total) {
    auto m = co_await wf::read_message(channel->reader);
    // A null pointer stands for two failures, a read that failed and a message of another type;
    // the error line below tells them apart.
    const auto* data = m ? std::get_if<wf::FileData>(&*m) : nullptr;
    if (data == nullptr) {
      std::fprintf(stderr, "receive: %s\n",
                   m ? "unexpected message" : m.error().full_text().c_str());
      std::exit(1);
    }
    got += data->bytes.size();
  }
  finish(out, cpu0, got);
}

// ---- Plain TCP, written and read the same way ----

awaitable<void> plain_sender(tcp::socket socket, std::uint64_t total, SideResult& out) {
  socket.set_option(tcp::no_delay(true));
  // A full socket now returns would_block instead of holding up the thread, and the coroutine
  // waits only in that case.
  socket.non_blocking(true);
  Pieces pieces(total);
  const double cpu0 = thread_cpu_seconds();
  wf::Bytes piece;
  while (pieces.next(piece)) {
    std::size_t done = 0;
    while (done < piece.size()) {
      asio::error_code ec;
      // A write may take part of a piece. If 600 of 1000 bytes go, the next attempt offers the 400
      // from offset 600. On would_block the count is 0, so the same range is offered again.
      done += socket.write_some(asio::buffer(piece.data() + done, piece.size() - done), ec);
      if (ec == asio::error::would_block) {
        co_await socket.async_wait(tcp::socket::wait_write, kAsTuple);
      } else if (ec) {
        std::fprintf(stderr, "plain send: %s\n", ec.message().c_str());
        std::exit(1);
      }
    }
  }
  finish(out, cpu0, total);
}

awaitable<void> plain_receiver(tcp::socket socket, std::uint64_t total, SideResult& out) {
  socket.non_blocking(true);
  std::vector<std::uint8_t> buf(wf::kReadBufferSize);
  const double cpu0 = thread_cpu_seconds();
  std::uint64_t got = 0;
  while (got < total) {
    asio::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) {
      co_await socket.async_wait(tcp::socket::wait_read, kAsTuple);
    } else if (ec) {
      // A peer that closes early also lands here, as end of file is an error code in asio, so the
      // loop cannot spin on empty reads.
      std::fprintf(stderr, "plain receive: %s\n", ec.message().c_str());
      std::exit(1);
    }
    // After would_block n is 0, so the sum stays right.
    got += n;
  }
  finish(out, cpu0, got);
}

using Side = awaitable<void> (*)(tcp::socket, std::uint64_t, SideResult&);

struct Run {
  double seconds;
  SideResult sender;
  SideResult receiver;
};

// The sender and the receiver each run on their own thread and context.
Run run(Side sender, Side receiver, std::uint64_t total) {
  asio::io_context send_io(1);
  asio::io_context recv_io(1);
  // Port 0 lets the system pick a free port, which local_endpoint() then reports to the dialer.
  tcp::acceptor acceptor(recv_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket dialer(send_io);
  // The blocking connect can finish before accept() is called, because the listening socket queues
  // the connection. That lets one thread do both.
  dialer.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();

  Run r{};
  const auto start = Clock::now();
  // Neither coroutine starts until its context runs. Both write into r by reference, so r must
  // outlive the two run() calls.
  asio::co_spawn(send_io, sender(std::move(dialer), total, r.sender), asio::detached);
  asio::co_spawn(recv_io, receiver(std::move(accepted), total, r.receiver), asio::detached);
  std::thread t([&] { send_io.run(); });
  recv_io.run();
  // The sender's result is written on the other thread and may be read only after this join.
  t.join();
  // The clock stops at the receiver's last byte, since the sender can finish while data still sits
  // in socket buffers.
  r.seconds = std::chrono::duration<double>(r.receiver.end - start).count();
  return r;
}

void report(const char* name, const Run& r) {
  // Rates use decimal gigabytes: the default 1024 MiB is 1.074 GB, so a run of 0.5 s prints about
  // 2.147 GB/s.
  const double gb = static_cast<double>(r.receiver.bytes) / 1e9;
  std::printf(
      "%-15s %7.3f GB/s   sender %5.2f s cpu (%6.3f GB/cpu-s)   receiver %5.2f s cpu (%6.3f "
      "GB/cpu-s)\n",
      name, gb / r.seconds, r.sender.cpu_seconds, gb / r.sender.cpu_seconds, r.receiver.cpu_seconds,
      gb / r.receiver.cpu_seconds);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::uint64_t mib = 1024;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      // At least one round is run, so the medians have a value to work on; text that is not a
      // number counts as 0 and becomes 1.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      mib = std::strtoull(argv[i], nullptr, 10);
    }
  }
  const std::uint64_t total = mib << 20;
  std::printf("%llu MiB of file data over 127.0.0.1, pieces of %zu bytes, %d round(s)\n",
              static_cast<unsigned long long>(mib), wf::kPieceSize, rounds);
  std::vector<double> channel_rates, plain_rates, ratios;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d, load average before: %s\n", round, wf::bench::load_average().c_str());
    // The channel includes its handshake in the time; it is far below a
    // millisecond.
    const Run channel = run(channel_sender, channel_receiver, total);
    // The two runs follow one another, so they do not compete for the processor.
    const Run plain = run(plain_sender, plain_receiver, total);
    report("secure channel", channel);
    report("plain tcp", plain);
    channel_rates.push_back(static_cast<double>(channel.receiver.bytes) / 1e9 / channel.seconds);
    plain_rates.push_back(static_cast<double>(plain.receiver.bytes) / 1e9 / plain.seconds);
    // Both runs move the same bytes, so the inverted times give the ratio of rates: 0.5 s plain
    // against 2 s for the channel is 0.25.
    ratios.push_back(plain.seconds / channel.seconds);
    std::printf("ratio (channel / plain): %.2f\n", ratios.back());
  }
  std::printf("load average after: %s\n", wf::bench::load_average().c_str());
  std::printf(
      "median: secure channel %.3f GB/s, plain tcp %.3f GB/s, ratio of each round's pair %.2f\n",
      wf::bench::median(channel_rates), wf::bench::median(plain_rates), wf::bench::median(ratios));
  return 0;
}
