// The ceilings a transfer is measured against: a plain TCP copy of a file
// over loopback, and the SHA-256 of the same number of bytes on one core.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "secure/sha256.h"

namespace wf::bench {

// Sends `source` over a loopback TCP connection to a thread that writes it
// to `target`, both in 64 KiB pieces; the time from the first byte read to
// the synced copy.
inline std::chrono::duration<double> plain_tcp_copy(const std::string& source,
                                                    const std::string& target) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kPiece = 64 * 1024;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  const auto start = Clock::now();
  std::thread receiver([&] {
    const int conn = ::accept(listener, nullptr, nullptr);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buf(kPiece);
    for (;;) {
      const ssize_t n = ::read(conn, buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t done = 0; done < n;) done += ::write(out, buf.data() + done, n - done);
    }
    ::fsync(out);
    ::close(out);
    ::close(conn);
  });
  const int conn = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(conn, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(kPiece);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;)
      done += ::send(conn, buf.data() + done, n - done, MSG_NOSIGNAL);
  }
  ::shutdown(conn, SHUT_WR);
  receiver.join();
  const auto took = Clock::now() - start;
  ::close(in);
  ::close(conn);
  ::close(listener);
  return took;
}

// The time our SHA-256 takes for `bytes` bytes fed from memory in 1 MiB
// pieces on the calling thread: what one core hashes, with no reading.
inline std::chrono::duration<double> sha256_one_core(std::uint64_t bytes) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::uint8_t> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131 + 7);
  Sha256 digest;
  const auto start = Clock::now();
  for (std::uint64_t at = 0; at < bytes; at += block.size()) {
    digest.update(Bytes(
        block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - at))));
  }
  volatile std::uint8_t sink = digest.finish()[0];
  (void)sink;
  return Clock::now() - start;
}

}  // namespace wf::bench
