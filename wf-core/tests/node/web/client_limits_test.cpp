// The bound on guesses at the upload code, on a simulated clock: how many
// codes a whole network of addresses gets checked, however each address
// paces its guesses, against what SECURITY.md promises.
#include "web/client_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace wf {
namespace {

using namespace std::chrono_literals;

// 10.0.<net>.<host>
asio::ip::address address(std::uint8_t net, std::uint8_t host) {
  return asio::ip::address_v4(asio::ip::address_v4::bytes_type{10, 0, net, host});
}

// How every address paces its guesses: `burst` guesses a second apart,
// again every `period`.
struct Pace {
  std::string what;
  std::size_t burst;
  Clock::duration period;
};

struct Guess {
  Clock::time_point at;
  asio::ip::address from;
};

// Serves `guesses` in time order as the server does: a guess from an
// address that is shut out is refused before its code is looked at; any
// other guess has its code compared (and found wrong) and is noted. Gives
// the number of codes compared.
std::size_t serve(ClientLimits& limits, std::vector<Guess> guesses) {
  std::stable_sort(guesses.begin(), guesses.end(),
                   [](const Guess& a, const Guess& b) { return a.at < b.at; });
  std::size_t checked = 0;
  for (const Guess& g : guesses) {
    if (limits.is_shut_out(g.from, g.at)) continue;
    ++checked;
    limits.note_wrong_code(g.from, g.at, true);
  }
  return checked;
}

// What SECURITY.md promises for `addresses` guessing during `span`: 20
// codes in each minute plus three per address in each 5 minutes, each
// minute and each 5 minutes begun counting whole.
std::size_t promised(std::size_t addresses, Clock::duration span) {
  const auto minutes = static_cast<std::size_t>(span / 60s) + 1;
  const auto fives = static_cast<std::size_t>(span / 300s) + 1;
  return 20 * minutes + 3 * addresses * fives;
}

TEST(GuessBound, AWholeNetworkGetsNoMoreCodesCheckedThanPromisedHoweverItPacesItsGuesses) {
  const std::vector<Pace> paces = {
      {"two every 61 s", 2, 61s},     {"two every 60 s", 2, 60s},   {"one every 30 s", 1, 30s},
      {"one every 5 s", 1, 5s},       {"ten every 60 s", 10, 60s},  {"two every 5 min", 2, 300s},
      {"three every 301 s", 3, 301s}, {"two every 299 s", 2, 299s}, {"four every 10 min", 4, 600s},
  };
  constexpr std::size_t kAddresses = 254;  // a /24
  constexpr Clock::duration kLength = 30min;
  const Clock::time_point start = Clock::now();
  for (const Pace& pace : paces) {
    auto limits = std::make_shared<ClientLimits>(WebServerLimits{});
    std::vector<Guess> guesses;
    for (std::size_t i = 0; i < kAddresses; ++i) {
      // The addresses begin one after another over the first minute.
      const Clock::time_point first = start + i * 60s / kAddresses;
      for (Clock::time_point at = first; at < start + kLength; at += pace.period) {
        for (std::size_t k = 0; k < pace.burst; ++k) {
          guesses.push_back({at + k * 1s, address(0, static_cast<std::uint8_t>(i + 1))});
        }
      }
    }
    // Halfway through, a phone whose user mistypes the code twice.
    const asio::ip::address phone = address(1, 1);
    const Clock::time_point typo = start + kLength / 2;
    guesses.push_back({typo, phone});
    guesses.push_back({typo + 5s, phone});
    std::vector<Guess> before, after;
    Clock::time_point end = start;
    for (Guess& g : guesses) {
      (g.at <= typo + 5s ? before : after).push_back(g);
      end = std::max(end, g.at);
    }

    std::size_t checked = serve(*limits, before);
    // The others' guesses do not shut it out: its right code gets the page.
    EXPECT_FALSE(limits->is_shut_out(phone, typo + 10s)) << pace.what;
    checked += serve(*limits, after);

    const Clock::duration span = end - start;
    const std::size_t bound = promised(kAddresses + 1, span);
    EXPECT_LE(checked, bound) << pace.what << ": " << checked * 60s / span
                              << " codes a minute checked";
    // A bound, not a block: every address has its first guesses checked.
    EXPECT_GE(checked, kAddresses) << pace.what;
  }
}

// An address on its own, or a few, never meet the bound of all addresses
// together: only its own bound counts, within its own window.
TEST(GuessBound, AFewAddressesAreHeldOnlyByTheirOwnBound) {
  auto limits = std::make_shared<ClientLimits>(WebServerLimits{});
  const Clock::time_point start = Clock::now();
  std::vector<Guess> guesses;
  for (std::uint8_t host = 1; host <= 3; ++host) {
    for (Clock::time_point at = start; at < start + 10min; at += 61s) {
      for (int k = 0; k < 6; ++k) guesses.push_back({at + k * 1s, address(0, host)});
    }
  }
  // Three addresses, six guesses each a minute: 18 a minute, fewer than
  // the 20 of all addresses together, and fewer than each one's 10.
  EXPECT_EQ(serve(*limits, guesses), guesses.size());
}

}  // namespace
}  // namespace wf
