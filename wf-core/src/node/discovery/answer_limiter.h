// How often the beacon loop answers beacons that ask for an answer ("hi"):
// at most once per second per source address. Beacons are unauthenticated
// UDP, so without a limit a forged stream of "hi" beacons (with someone
// else's address as source) would make the node send one datagram for each
// it receives.
//
// The table of recent sources is bounded: when it is full of sources
// answered within the last second, new sources get no answer until room
// is made. A device that gets no answer still learns of this node from its
// scheduled beacons.
//
// External synchronization required (owned by the beacon loop).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>

#include <asio/ip/address.hpp>

#include "async/race.h"

namespace wf {

class AnswerLimiter {
 public:
  static constexpr std::chrono::seconds kInterval{1};
  static constexpr std::size_t kMaxSources = 1024;

  // Whether `source` may be answered at `now`; counts the answer if so.
  bool allow(const asio::ip::address& source, Clock::time_point now);

  // Sources remembered now (at most kMaxSources).
  std::size_t size() const { return last_answer_.size(); }

 private:
  void forget_older_than(Clock::time_point cutoff);

  std::map<asio::ip::address, Clock::time_point> last_answer_;
};

}  // namespace wf
