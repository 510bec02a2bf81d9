// A TCP relay from 127.0.0.1 to a device inside a network namespace, which
// can hold back what that device says: it forwards the first few
// wire messages of each connection from the listener to the dialler and
// drops the rest, so that a sender never hears the receiver's confirmations
// while the receiver sees a healthy connection. A connection that holds
// back messages stays open toward the dialler when the listener closes it,
// so the dialler goes on waiting. Messages are counted by the
// wire format of the secure channel (a 2-byte big-endian length, then the
// message), so the relay needs no keys.
//
// The relay runs on a thread of its own, which listens in the test's own
// namespace and then enters the given one to connect; the destructor stops
// the thread and closes every connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace wf::testing {

class MessageRelay {
 public:
  // Listens on 127.0.0.1:`port` and connects each accepted connection, from
  // inside the namespace `netns`, to `target_ip`:`target_port`. Nothing
  // (with `why_not`) when it cannot start.
  static std::unique_ptr<MessageRelay> start(const std::string& netns, std::uint16_t port,
                                             const std::string& target_ip,
                                             std::uint16_t target_port, std::string& why_not);
  ~MessageRelay();
  MessageRelay(const MessageRelay&) = delete;
  MessageRelay& operator=(const MessageRelay&) = delete;

  // Connections accepted from now on pass the listener's first `count`
  // messages and drop the rest; nothing: they pass everything.
  void hold_after(std::optional<int> count) {
    hold_after_.store(count ? *count : -1);
  }

 private:
  MessageRelay() = default;
  void run(int listener);

  std::atomic<int> hold_after_{-1};
  std::string target_ip_;
  std::uint16_t target_port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace wf::testing
