// A TCP relay between the test's own network namespace and a device inside
// another one, which can stall what the dialler sends after a number of
// bytes, and hold back what the device says: it forwards the first few
// wire messages of each connection from the listener to the dialler and
// drops the rest, so that a sender never hears the receiver's confirmations
// while the receiver sees a healthy connection. A connection that holds
// back messages stays open toward the dialler when the listener closes it,
// so the dialler goes on waiting. Messages are counted by the
// wire format of the secure channel (a 2-byte big-endian length, then the
// message), so the relay needs no keys.
//
// The relay runs on a thread of its own, which listens in one namespace and
// connects from the other; the destructor stops the thread and closes every
// connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace wf::testing {

class MessageRelay {
 public:
  // Listens on 127.0.0.1:`port` and connects each accepted connection, from
  // inside the namespace `netns`, to `target_ip`:`target_port`. Nothing
  // (with `why_not`) when it cannot start.
  static std::unique_ptr<MessageRelay> start(const std::string& netns, std::uint16_t port,
                                             const std::string& target_ip,
                                             std::uint16_t target_port, std::string& why_not);
  // The way back: listens inside the namespace `netns` on
  // `listen_ip`:`port` and connects each accepted connection to
  // 127.0.0.1:`target_port` in the test's own namespace, so that a device
  // in a namespace can dial one outside. Nothing (with `why_not`) when it
  // cannot start.
  static std::unique_ptr<MessageRelay> start_back(const std::string& netns,
                                                  const std::string& listen_ip, std::uint16_t port,
                                                  std::uint16_t target_port, std::string& why_not);
  // Within the test's own namespace: listens on 127.0.0.1:`port` and
  // connects each accepted connection to 127.0.0.1:`target_port`. For a
  // test of the relay itself.
  static std::unique_ptr<MessageRelay> start_here(std::uint16_t port, std::uint16_t target_port,
                                                  std::string& why_not);
  ~MessageRelay();
  MessageRelay(const MessageRelay&) = delete;
  MessageRelay& operator=(const MessageRelay&) = delete;

  // Connections accepted from now on pass the listener's first `count`
  // messages and drop the rest; nothing: they pass everything.
  void hold_after(std::optional<int> count) { hold_after_.store(count ? *count : -1); }

  // Connections accepted from now on pass the dialler's messages that
  // begin within its first `bytes`, each whole (so at most one message
  // more); what follows waits unread (the dialler's writes back up) until
  // release_diallers(). Nothing: they pass everything.
  void limit_diallers(std::optional<std::uint64_t> bytes) {
    dialler_limit_.store(bytes ? *bytes : kUnlimited);
  }
  // Lets the diallers of the connections open now send all they have;
  // connections accepted later keep the limit last set.
  void release_open_diallers() { released_.fetch_add(1); }
  // Lets every connection's dialler send all it has, from now on.
  void release_diallers() {
    dialler_limit_.store(kUnlimited);
    release_open_diallers();
  }

  // Ends every connection open now, on both sides. A dialler that dies
  // while the relay holds its data unread never gets its end through (it
  // waits behind that data); this ends the connection in its place: the
  // listener reads what had passed, then the end.
  void cut_open_connections();

 private:
  // Where a relay listens and where it connects: the test's own namespace
  // on one side, `netns` on the other (empty: the test's own on both).
  struct Ends {
    std::string netns;
    bool listen_inside = false;  // listens in `netns`, connects outside
    std::string listen_ip;
    std::uint16_t port = 0;
    std::string target_ip;
    std::uint16_t target_port = 0;
  };

  MessageRelay() = default;
  static std::unique_ptr<MessageRelay> launch(const Ends& ends, std::string& why_not);
  void run(int listener);

  static constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};
  std::atomic<int> hold_after_{-1};
  std::atomic<std::uint64_t> dialler_limit_{kUnlimited};
  std::atomic<int> released_{0};
  std::atomic<int> cuts_{0};
  std::string target_ip_;
  std::uint16_t target_port_ = 0;
  platform::UniqueFd wake_[2];
  std::thread thread_;
};

}  // namespace wf::testing
