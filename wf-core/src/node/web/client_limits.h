// What keeps one browser, or devices trying addresses, from taking the
// upload server over.
//
// The five-character code is the only key to the server, so requests for a
// wrong address are counted: after wrong_codes_allowed within one window, a
// client address is refused for a while. Guesses from all addresses
// together are bounded as well: past wrong_guesses_allowed_overall within
// one window, an address that has made wrong_guesses_allowed_when_crowded
// guesses within the shut-out time (counted from its first guess in it,
// guesses from before the bound was reached included) is refused at its
// next one and shut out. However they pace their guesses, many addresses
// together so get at most wrong_guesses_allowed_overall codes checked per
// window, plus wrong_guesses_allowed_when_crowded + 1 per address per
// shut-out time. A device whose user mistyped the code once or twice is
// never shut out that way: it keeps getting the page and its uploads, as
// does every address that has not passed its own bound.
//
// Open connections are bounded per client address and in total. A
// connection still waiting for its request head is worth nothing to anyone
// yet: when the total is reached, a new connection takes the place of such
// a connection (the oldest of the address that holds the most connections),
// so clients that open connections and send nothing cannot shut a real
// browser out. A connection whose head has arrived (an upload, or an answer
// being written) keeps its place.
//
// One ClientLimits serves one run of the server. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <asio/ip/address.hpp>

#include "async/cancellation_token.h"
#include "async/race.h"

namespace wf {

// The figures one server runs with. The defaults are the product's; tests
// shorten the waits.
struct WebServerLimits {
  std::chrono::milliseconds head_timeout{5'000};             // for the whole request head
  std::chrono::milliseconds body_read_timeout{60'000};       // for each read of an upload
  std::chrono::milliseconds response_write_timeout{60'000};  // for writing one answer
  std::chrono::milliseconds drain_time{5'000};               // reading after an early refusal
  std::size_t wrong_codes_allowed = 10;                      // per client address and window
  // Guesses at the code (wrong addresses as long as the code) from all
  // addresses together, per window.
  std::size_t wrong_guesses_allowed_overall = 20;
  // Guesses one address may have made within the shut-out time while all
  // addresses together are past their bound; one more shuts it out.
  std::size_t wrong_guesses_allowed_when_crowded = 2;
  std::chrono::milliseconds wrong_code_window{60'000};
  std::chrono::milliseconds shut_out_time{300'000};  // after too many wrong codes
  std::size_t connections_per_address = 8;
  std::size_t connections_total = 64;
};

class ClientLimits;

// One open connection, counted until it is destroyed or its place is given
// to a newer one.
class ConnectionSlot {
 public:
  ConnectionSlot(ConnectionSlot&& other) noexcept;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ~ConnectionSlot();

  // Fires when the server stops or when the connection's place is given to
  // a newer one while it waits for its head.
  const CancellationToken& dropped() const { return dropped_; }

  // Marks the head as arrived, so the connection keeps its place from now
  // on. False when its place was already given away (the connection is
  // then closed without an answer).
  bool head_arrived();

 private:
  friend class ClientLimits;
  ConnectionSlot(std::shared_ptr<ClientLimits> limits, std::uint64_t id, CancellationToken dropped);

  std::shared_ptr<ClientLimits> limits_;
  std::uint64_t id_;
  CancellationToken dropped_;
};

// What to do with a request for a wrong address.
enum class WrongCodeAnswer {
  NotFound,  // the ordinary "Nothing here"
  Refused,   // one guess too many while all addresses together are past
             // their bound: the address is shut out
};

class ClientLimits : public std::enable_shared_from_this<ClientLimits> {
 public:
  explicit ClientLimits(WebServerLimits limits) : limits_(limits) {}

  const WebServerLimits& limits() const { return limits_; }

  // A slot for a new connection from `address`, whose dropped() token is a
  // child of the server's `stop`. Nothing when that address already has as
  // many open as allowed, or when the total is reached and every open
  // connection has its head (the connection is then closed at once).
  std::optional<ConnectionSlot> open_connection(const asio::ip::address& address,
                                                const CancellationToken& stop);

  // Whether `address` is refused for now after too many wrong addresses.
  bool is_shut_out(const asio::ip::address& address, Clock::time_point now);

  // Counts one request for an address that is not the server's; `guess`
  // says it could have been the right one (see is_code_guess).
  WrongCodeAnswer note_wrong_code(const asio::ip::address& address, Clock::time_point now,
                                  bool guess);

 private:
  friend class ConnectionSlot;
  void close_connection(std::uint64_t id);
  bool mark_head_arrived(std::uint64_t id);

  struct Open {
    asio::ip::address address;
    CancellationToken dropped;
    bool head_arrived = false;
  };
  struct Tries {
    Clock::time_point window_start;
    std::size_t count = 0;  // wrong addresses in the window
    // Guesses at the code since `guesses_start`, within one shut-out time.
    Clock::time_point guesses_start;
    std::size_t guesses = 0;
    std::optional<Clock::time_point> shut_out_until;
  };
  // Removes connection `it` from the counts.
  void forget_connection(std::map<std::uint64_t, Open>::iterator it);
  // The connection waiting for its head that gives way to a new one, or
  // the end of open_ when every connection has its head.
  std::map<std::uint64_t, Open>::iterator pick_waiting_to_drop();
  // Forgets the addresses whose windows and refusal are all over.
  void forget_expired(Clock::time_point now);

  const WebServerLimits limits_;
  std::mutex mu_;
  std::uint64_t next_id_ = 0;                             // guarded by mu_
  std::map<std::uint64_t, Open> open_;                    // by id, oldest first; guarded by mu_
  std::map<asio::ip::address, std::size_t> per_address_;  // open per address; guarded by mu_
  std::map<asio::ip::address, Tries> tries_;              // guarded by mu_
  Clock::time_point guesses_window_start_;                // guarded by mu_
  std::size_t guesses_ = 0;                               // in that window; guarded by mu_
};

// Whether a request for `path`, which is not one of the server's addresses,
// could have been a try at the code `code`: its first segment is as long as
// the code and is not the code. Requests a browser makes by itself
// ("/favicon.ico") are not.
bool is_code_guess(std::string_view path, std::string_view code);

}  // namespace wf
