// The test relay itself, with plain sockets on 127.0.0.1: a connection
// that holds back what its listener says keeps its dialler's side open when
// the listener goes, also when the listener's end shows first on a forward
// of the dialler's bytes rather than on the relay's poll, as on a crowded
// machine. The relay is put in that place by a listener that reads
// nothing: once its forward waits for room (its thread asleep in a send),
// the listener goes with bytes unread, and the reset meets that send.
#include "message_relay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "node/node_fixture.h"
#include "platform/process_status.h"
#include "platform/unique_fd.h"
#include "wait_until.h"

namespace wf::testing {
namespace {

using platform::UniqueFd;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return at;
}

// Whether a thread of this process sleeps in a send: the relay's, waiting
// for room in its listener's socket (no other thread of the test sends).
bool a_thread_waits_in_a_send() {
  for (const ThreadState& thread : thread_states(0)) {
    if (thread.state != 'S') continue;
    std::ifstream syscall(thread.folder / "syscall");
    long number = -1;
    if (syscall >> number && number == SYS_sendto) return true;
#ifdef SYS_send
    if (number == SYS_send) return true;
#endif
  }
  return false;
}

// The most that the sockets of this machine may buffer: a sender's and a
// receiver's together.
std::uint64_t largest_buffers() {
  std::uint64_t most = 0;
  for (const char* sizes : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
    std::ifstream in(sizes);
    std::uint64_t least = 0, usual = 0, largest = 0;
    in >> least >> usual >> largest;
    most += std::max<std::uint64_t>(largest, 8u << 20);
  }
  return most;
}

// Sends on `fd` until `done()` holds (true), waiting for room as long as
// bytes still go out; false once the connection ends, or when no byte has
// gone out for a minute. `sent` counts.
template <class Done>
bool send_until(int fd, std::uint64_t& sent, Done done) {
  const std::vector<char> block(64 * 1024, 'd');
  Clock::time_point moved = Clock::now();
  while (!done()) {
    const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      moved = Clock::now();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Clock::now() - moved >= kPatience) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 10);
    if ((p.revents & (POLLERR | POLLHUP)) != 0) return false;
  }
  return true;
}

TEST(MessageRelay, AHoldingConnectionKeepsItsDiallerWhenItsListenerGoesDuringAForward) {
  // The listener: accepts, and reads nothing.
  UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(server.is_open());
  sockaddr_in at = loopback(0);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(server.get(), 4), 0);
  socklen_t length = sizeof at;
  ASSERT_EQ(::getsockname(server.get(), reinterpret_cast<sockaddr*>(&at), &length), 0);

  std::string why_not;
  const std::uint16_t port = testing_support::free_port();
  std::unique_ptr<MessageRelay> relay = MessageRelay::start_here(port, ntohs(at.sin_port), why_not);
  ASSERT_TRUE(relay) << why_not;
  // Not one of the listener's messages passes: the connection holds.
  relay->hold_after(0);

  UniqueFd dialler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(dialler.is_open());
  const sockaddr_in to = loopback(port);
  ASSERT_EQ(::connect(dialler.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0)
      << std::strerror(errno);
  UniqueFd listener(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(listener.is_open());

  // The dialler sends until the relay's forward waits for room.
  std::uint64_t sent = 0;
  ASSERT_TRUE(send_until(dialler.get(), sent, a_thread_waits_in_a_send))
      << "the relay never waited to forward the dialler's bytes";
  // The listener goes with bytes unread: its end is a reset, which the
  // waiting send meets first.
  listener.reset();

  // Held: the relay goes on taking what the dialler sends, and drops it.
  // More than the relay's socket can buffer passes only so.
  const std::uint64_t before = sent;
  const std::uint64_t more = largest_buffers();
  const bool held = send_until(dialler.get(), sent, [&] { return sent - before >= more; });
  EXPECT_TRUE(held) << "the relay ended the dialler's connection when its listener went, after "
                    << sent - before << " more bytes";
  char byte = 0;
  const ssize_t got = ::recv(dialler.get(), &byte, 1, MSG_DONTWAIT);
  EXPECT_TRUE(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      << "the dialler read " << got << " (" << std::strerror(errno) << ")";
}

}  // namespace
}  // namespace wf::testing
