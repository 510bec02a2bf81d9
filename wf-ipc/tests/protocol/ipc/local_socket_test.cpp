// The descriptors of service connections: not inherited by programs started
// later, blocking or not as asked.
#include "ipc/local_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace wf {
namespace {

TEST(OpenLocalSocket, IsCloseOnExecAndNonBlockingWhenAsked) {
  for (bool non_blocking : {false, true}) {
    Result<int> fd = open_local_socket(non_blocking);
    ASSERT_TRUE(fd.ok()) << fd.error().full_text();
    EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ((::fcntl(*fd, F_GETFL) & O_NONBLOCK) != 0, non_blocking);
    int type = 0;
    socklen_t size = sizeof type;
    EXPECT_EQ(::getsockopt(*fd, SOL_SOCKET, SO_TYPE, &type, &size), 0);
    EXPECT_EQ(type, SOCK_STREAM);
    ::close(*fd);
  }
}

}  // namespace
}  // namespace wf
