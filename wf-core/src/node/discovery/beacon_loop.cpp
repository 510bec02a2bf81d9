/*
 * Runs the network side of discovery as one coroutine that owns the socket, the configuration and
 * the answer limiter. Each pass waits for a command, a readable datagram or the time of the next
 * burst, and handles one of them, a command first. Accepted datagrams become discovery events and
 * may draw a direct answer, while commands replace the announced identity, restart the burst
 * schedule or end the loop. Passes run one after another, so an identity is never replaced in the
 * middle of a burst. The parsing and target helpers only compute endpoints and keep no state.
 */
#include "discovery/beacon_loop.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/race.h"
#include "discovery/answer_limiter.h"
#include "discovery/beacon.h"
#include "util/random.h"

namespace wf {

namespace {

using asio::ip::udp;

// A port of 1 to 5 decimal digits, 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view digits) {
  // Five digits at most keep the value far from overflow, so 65536 to 99999 are left for the range
  // check below. Leading zeros pass: "00080" is 80.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Requires a leading '[', which the caller has checked. In "[fe80::1%3]:47821" the bracket closes
// at 10, so the inside is the 9 characters from 1 and the port starts at 12.
std::optional<udp::endpoint> parse_v6_socket_address(std::string_view text) {
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
    return std::nullopt;
  }
  auto port = parse_port(text.substr(close + 2));
  std::string_view inside = text.substr(1, close - 1);
  std::uint32_t scope = 0;
  if (const std::size_t percent = inside.find('%'); percent != std::string_view::npos) {
    const std::string_view digits = inside.substr(percent + 1);
    // Only a numeric scope: an interface name would be looked up.
    if (!all_digits(digits)) return std::nullopt;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), scope);
    // The text is known to be all digits, so the only failure left is a scope that does not fit 32
    // bits.
    if (ec != std::errc()) return std::nullopt;
    inside = inside.substr(0, percent);
  }
  asio::error_code ec;
  asio::ip::address_v6 address = asio::ip::make_address_v6(std::string(inside), ec);
  if (ec || !port) return std::nullopt;
  address.scope_id(scope);
  return udp::endpoint(address, *port);
}

std::optional<udp::endpoint> parse_v4_socket_address(std::string_view text) {
  // The last colon is the separator. An IPv6 address without brackets, such as "::1:80", leaves
  // "::1" before it, which the IPv4 parser refuses.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  asio::error_code ec;
  auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec || !port) return std::nullopt;
  return udp::endpoint(address, *port);
}

// The order of a burst's targets: IPv4 before IPv6, then by address, port
// and scope.
bool target_before(const udp::endpoint& a, const udp::endpoint& b) {
  // The fields of the other family are filled with zeros, so keys of both families compare as one
  // tuple. The scope must be part of the key: equal addresses on different links are different
  // targets.
  const auto key = [](const udp::endpoint& e) {
    const asio::ip::address ip = e.address();
    const bool v6 = ip.is_v6();
    const asio::ip::address_v6 as_v6 = v6 ? ip.to_v6() : asio::ip::address_v6();
    const auto v4_bytes = v6 ? asio::ip::address_v4::bytes_type() : ip.to_v4().to_bytes();
    return std::make_tuple(v6, v4_bytes, as_v6.to_bytes(), e.port(), as_v6.scope_id());
  };
  return key(a) < key(b);
}

// What woke a pass of the loop.
struct Wake {
  bool readable = false;
  bool command_taken = false;            // `command` holds what recv() gave
  std::optional<BeaconCommand> command;  // nothing: the command queue ended
};

// Waits until a datagram can be read or a command arrived, whichever is
// first. Cancelled (by the deadline of a burst), it still reports a command
// it took meanwhile.
asio::awaitable<Wake> next_wake(udp::socket& socket, QueueReceiver<BeaconCommand>& commands) {
  auto ex = co_await asio::this_coro::executor;
  // wait_for_one() cancels the slower operation but still waits for it to finish, so both results
  // are set here and both may have succeeded. That is why each error is checked by itself instead
  // of trusting the order.
  auto [order, wait_error, recv_error, command] =
      co_await asio::experimental::make_parallel_group(
          socket.async_wait(udp::socket::wait_read, asio::experimental::deferred),
          asio::co_spawn(ex, commands.recv(), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  Wake wake;
  // If a command came too, the datagram is not lost: it stays in the socket and makes a later wait
  // readable.
  wake.readable = !wait_error;
  wake.command_taken = !recv_error;
  if (wake.command_taken) wake.command = std::move(command);
  co_return wake;
}

// Reads one datagram and acts on it.
asio::awaitable<void> serve_datagram(udp::socket& socket, std::array<char, kMaxBeaconBytes>& buffer,
                                     const BeaconConfig& config,
                                     const QueueSender<DiscoveryEvent>& events,
                                     AnswerLimiter& answers) {
  udp::endpoint source;
  asio::error_code ec;
  const std::size_t n = socket.receive_from(asio::buffer(buffer), source, 0, ec);
  // A failed read ends only this pass, not the loop.
  if (ec) co_return;
  auto beacon = parse_beacon(std::string_view(buffer.data(), n));
  if (!beacon || !accept_beacon(*beacon, config.info.id)) co_return;
  // Handled before "hi", so a device that is leaving gets no answer even if it sets both flags.
  if (beacon->bye) {
    events.send(DiscoveryEvent{DiscoveryEvent::Bye{beacon->id}});
    co_return;
  }
  events.send(DiscoveryEvent{DiscoveryEvent::Found{beacon_info(*beacon), source.address(), false}});
  // The limiter comes last because allow() records the time: a beacon that asks for nothing must
  // not use up its source's turn.
  if (!beacon->hi || !answers.allow(source.address(), Clock::now())) co_return;
  // The answer does not set "hi" itself, or two nodes would keep answering each other. The text
  // lives in the coroutine frame until the send below completes.
  const std::string answer = write_beacon(config.info, false, false);
  co_await socket.async_send_to(asio::buffer(answer), source,
                                asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

std::optional<udp::endpoint> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') return parse_v6_socket_address(text);
  return parse_v4_socket_address(text);
}

// Texts that do not parse are left out without a report, and the rest keep their order.
std::vector<udp::endpoint> parse_beacon_targets(const std::vector<std::string>& texts) {
  std::vector<udp::endpoint> out;
  for (const std::string& text : texts) {
    if (auto target = parse_socket_address(text)) out.push_back(*target);
  }
  return out;
}

// Configured targets are used even with broadcast off. With it on, the limited broadcast address
// and that of each suitable interface are added.
std::vector<udp::endpoint> burst_targets(const BeaconConfig& config,
                                         const std::vector<NetInterface>& interfaces) {
  std::vector<udp::endpoint> out = config.targets;
  if (config.broadcast) {
    out.emplace_back(asio::ip::address_v4::broadcast(), config.udp_port);
    for (const NetInterface& entry : interfaces) {
      const auto* v4 = std::get_if<Ipv4InterfaceAddress>(&entry.address);
      // Skips IPv6 entries, loopback addresses and interfaces without a broadcast address.
      if (v4 == nullptr || v4->ip[0] == 127 || !v4->broadcast) continue;
      out.emplace_back(asio::ip::address_v4(*v4->broadcast), config.udp_port);
    }
  }
  // unique() removes only neighbours, so equal targets must be sorted together first. Without
  // this, a configured target that is also an interface's broadcast address would get each beacon
  // twice.
  std::sort(out.begin(), out.end(), target_before);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// burst_count is the number of bursts sent before the one just finished. From the start or a
// restart, bursts go out at about 0, 1 and 3 seconds, then every 60 to 65 seconds.
std::chrono::milliseconds burst_interval(std::uint64_t burst_count,
                                         std::chrono::milliseconds jitter) {
  using std::chrono::milliseconds;
  if (burst_count == 0) return milliseconds(1000);
  if (burst_count == 1) return milliseconds(2000);
  return milliseconds(60000) + jitter;
}

std::chrono::milliseconds draw_jitter() { return std::chrono::milliseconds(uniform_below(5000)); }

asio::awaitable<void> send_beacon_burst(udp::socket& socket, const BeaconConfig& config, bool hi,
                                        bool bye) {
  const std::string datagram = write_beacon(config.info, hi, bye);
  // Listed anew for each burst, so a network joined since the last one is included.
  std::vector<NetInterface> interfaces;
  if (config.broadcast) {
    // Without the list the burst still goes to the other targets.
    if (auto listed = list_interfaces()) interfaces = std::move(*listed);
  }
  for (const udp::endpoint& target : burst_targets(config, interfaces)) {
    asio::error_code ec;
    // The error is dropped for each target, so one unreachable network does not keep the burst
    // from the others.
    co_await socket.async_send_to(asio::buffer(datagram), target,
                                  asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> beacon_loop(udp::socket socket, BeaconConfig config,
                                  QueueSender<DiscoveryEvent> events,
                                  QueueReceiver<BeaconCommand> commands) {
  auto buffer = std::make_unique<std::array<char, kMaxBeaconBytes>>();
  AnswerLimiter answers;
  std::uint64_t burst_count = 0;
  // Due at once, so the first burst does not wait for an interval.
  Clock::time_point next_burst = Clock::now();
  for (;;) {
    auto woke = co_await race(next_wake(socket, commands), next_burst);
    // A command taken as the deadline cancelled the wait still counts.
    if (woke.has_value() && woke.value().command_taken) {
      std::optional<BeaconCommand>& command = woke.value().command;
      if (!command) co_return;  // every sender is gone: no goodbye
      if (auto* update = std::get_if<BeaconCommand::Update>(&command->kind)) {
        // The new identity is in place before the burst, and later answers use it too. The
        // schedule and the burst count stay as they were.
        config.info = std::move(update->info);
        co_await send_beacon_burst(socket, config, false, false);
      } else if (std::holds_alternative<BeaconCommand::Announce>(command->kind)) {
        // Starts the quick schedule over; the burst itself goes out in a later pass, and "hi" is
        // set again for three bursts.
        burst_count = 0;
        next_burst = Clock::now();
      } else {
        // The goodbye is sent before `done` is signalled, so whoever waits on it can rely on the
        // sends having been attempted.
        co_await send_beacon_burst(socket, config, false, true);
        std::move(std::get<BeaconCommand::Stop>(command->kind).done).send(true);
        co_return;
      }
    } else if (woke.has_value() && woke.value().readable) {
      co_await serve_datagram(socket, *buffer, config, events, answers);
    } else if (Clock::now() >= next_burst) {
      // Counts 0, 1 and 2 ask for answers, which covers the quick bursts; later ones only
      // announce.
      co_await send_beacon_burst(socket, config, burst_count < 3, false);
      // Measured from the end of the sending, and with the count before its increment: after the
      // first burst it is 0, which gives 1 second.
      next_burst = Clock::now() + burst_interval(burst_count, draw_jitter());
      ++burst_count;
    }
  }
}

}  // namespace wf
