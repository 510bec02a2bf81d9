// What keeps one browser, or one device trying addresses, from taking the
// upload server over. The five-character code is the only key to the
// server, so requests for a wrong address are counted per client address:
// after kWrongCodesAllowed within one window, the address is refused for a
// while, which makes finding the code by trying hopeless. Open connections
// are bounded per client address and in total, so one client cannot hold
// every connection.
//
// One ClientLimits serves one run of the server. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/ip/address.hpp>

#include "async/race.h"

namespace wf {

// The figures one server runs with. The defaults are the product's; tests
// shorten the waits.
struct WebServerLimits {
  std::chrono::milliseconds head_timeout{60'000};  // for the whole request head
  std::chrono::milliseconds body_read_timeout{60'000};  // for each read of an upload
  std::chrono::milliseconds drain_time{5'000};  // reading after an early refusal
  std::size_t wrong_codes_allowed = 10;  // per client address and window
  std::chrono::milliseconds wrong_code_window{60'000};
  std::chrono::milliseconds shut_out_time{300'000};  // after too many wrong codes
  std::size_t connections_per_address = 8;
  std::size_t connections_total = 64;
};

class ClientLimits;

// One open connection, counted until it is destroyed.
class ConnectionSlot {
 public:
  ConnectionSlot(ConnectionSlot&& other) noexcept;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ~ConnectionSlot();

 private:
  friend class ClientLimits;
  ConnectionSlot(std::shared_ptr<ClientLimits> limits, asio::ip::address address);

  std::shared_ptr<ClientLimits> limits_;
  asio::ip::address address_;
};

class ClientLimits : public std::enable_shared_from_this<ClientLimits> {
 public:
  explicit ClientLimits(WebServerLimits limits) : limits_(limits) {}

  const WebServerLimits& limits() const { return limits_; }

  // A slot for a new connection from `address`, or nothing when that
  // address or the server already has as many open as allowed (the
  // connection is then closed at once).
  std::optional<ConnectionSlot> open_connection(const asio::ip::address& address);

  // Whether `address` is refused for now after too many wrong addresses.
  bool is_shut_out(const asio::ip::address& address, Clock::time_point now);

  // Counts one request for an address that is not the server's.
  void note_wrong_code(const asio::ip::address& address, Clock::time_point now);

 private:
  friend class ConnectionSlot;
  void close_connection(const asio::ip::address& address);

  struct Tries {
    Clock::time_point window_start;
    std::size_t count = 0;
    std::optional<Clock::time_point> shut_out_until;
  };
  // Forgets the addresses whose window and refusal are both over.
  void forget_expired(Clock::time_point now);

  const WebServerLimits limits_;
  std::mutex mu_;
  std::map<asio::ip::address, std::size_t> open_;  // guarded by mu_
  std::size_t open_total_ = 0;                      // guarded by mu_
  std::map<asio::ip::address, Tries> tries_;        // guarded by mu_
};

}  // namespace wf
