// A flood of chat messages from one device's service into another's: what
// makes a front end of the receiving service that reads nothing meanwhile
// (a `wf` stopped with SIGSTOP) fall further behind that node's events than
// the service holds for it.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>

#include <asio/awaitable.hpp>

#include "ipc/ipc_client.h"
#include "platform/unique_fd.h"
#include "service_client.h"
#include "wait_until.h"

namespace wf::testing {

// How many messages of a flood (below) the socket to a front end that
// reads nothing holds at most: each is an event whose line is longer than
// its 4,000 bytes of padding, and the socket holds no more than its send
// and receive buffers, the system's defaults.
inline int flood_messages_a_socket_holds() {
  const platform::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM, 0));
  int send_buffer = 0, receive_buffer = 0;
  socklen_t size = sizeof send_buffer;
  EXPECT_EQ(::getsockopt(probe.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, &size), 0);
  size = sizeof receive_buffer;
  EXPECT_EQ(::getsockopt(probe.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, &size), 0);
  return static_cast<int>(
      (static_cast<std::size_t>(send_buffer) + static_cast<std::size_t>(receive_buffer)) / 4000 +
      1);
}

// Has the service behind `from` send `count` chat messages of about 4 KiB
// each to its conversation `conv` ("everyone", or the receiving device's
// id), a batch of 100 at a time. After each batch it waits until the
// receiving service, behind `to`, has recorded the batch's last message
// last in its conversation `their_conv`: the whole batch has then been
// recorded and published there, and the sending session never holds more
// than a batch. False, with a failure of the test, when a message is
// refused or a batch did not arrive within the patience.
inline asio::awaitable<bool> flood_with_messages(const IpcClient& from, const IpcClient& to,
                                                 std::string conv, std::string their_conv,
                                                 int count) {
  constexpr int kBatch = 100;
  const std::string padding(4000, '.');
  for (int sent = 0; sent < count;) {
    std::string last;
    for (int i = 0; i < kBatch && sent < count; ++i, ++sent) {
      last = "flood " + std::to_string(sent) + " " + padding;
      Request message = Request::SendMessage{conv, last};
      auto reply = co_await call(from, std::move(message));
      if (!reply) {
        ADD_FAILURE() << "message " << sent << " refused: " << reply.error().full_text();
        co_return false;
      }
    }
    const bool arrived = co_await wait_until(
        [&]() -> asio::awaitable<bool> {
          Request newest = Request::History{their_conv, 1};
          auto reply = co_await call(to, std::move(newest));
          const auto* history = reply ? std::get_if<Reply::History>(&reply->kind) : nullptr;
          co_return history != nullptr && !history->entries.empty() &&
              history->entries.back().text == last;
        },
        kPatience, std::chrono::milliseconds(50));
    if (!arrived) {
      ADD_FAILURE() << "message " << sent - 1 << " did not arrive";
      co_return false;
    }
  }
  co_return true;
}

}  // namespace wf::testing
