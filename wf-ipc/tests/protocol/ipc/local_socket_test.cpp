// The descriptors of service connections: not inherited by programs started
// later, blocking or not as asked.
#include "ipc/local_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace wf {
namespace {

TEST(OpenLocalSocket, IsCloseOnExecAndNonBlockingWhenAsked) {
  for (bool non_blocking : {false, true}) {
    Result<int> fd = open_local_socket(non_blocking);
    ASSERT_TRUE(fd.ok()) << fd.error().full_text();
    // The raw descriptor gets an owner at once, so it is closed at the end of each pass, even when
    // one of the checks below fails.
    const platform::UniqueFd owned(*fd);
    EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ((::fcntl(*fd, F_GETFL) & O_NONBLOCK) != 0, non_blocking);
    int type = 0;
    socklen_t size = sizeof type;
    EXPECT_EQ(::getsockopt(*fd, SOL_SOCKET, SO_TYPE, &type, &size), 0);
    EXPECT_EQ(type, SOCK_STREAM);
  }
}

// The reader's buffer grows with a long line and is given back after it.
TEST(LineReader, GivesBackTheMemoryOfALongLine) {
  asio::io_context io;
  LocalSocket a(io), b(io);
  asio::local::connect_pair(a, b);
  // 1,048,576 letters and the newline make 1,048,577 bytes, which stays under the 4,194,304 given
  // to the reader below.
  const std::string long_line = std::string(1 << 20, 'x') + "\n";
  std::vector<std::string> lines;
  std::vector<std::size_t> held;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        LineReader reader(b, 4 << 20);
        for (;;) {
          auto line = co_await reader.next();
          if (!line || !*line) break;
          lines.emplace_back(**line);
          // Measured while the line just returned is still current: the first value includes the
          // long line, the second shows what is left once "short" has been read.
          held.push_back(reader.held_bytes());
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The joined text is a temporary that lives until the awaited write is complete, so the
        // buffer over it stays valid.
        co_await asio::async_write(a, asio::buffer(long_line + "short\nand more\n"),
                                   asio::use_awaitable);
        // Ending the sending side lets the reader's loop stop after the third line; otherwise it
        // would keep waiting and io.run() would not return.
        a.shutdown(LocalSocket::shutdown_send);
      },
      asio::detached);
  io.run();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], long_line);
  EXPECT_EQ(lines[1], "short\n");
  EXPECT_GE(held[0], long_line.size());
  EXPECT_LE(held[1], LineReader::kKeptLineBytes);
  EXPECT_LE(held[2], LineReader::kKeptLineBytes);
}

}  // namespace
}  // namespace wf
