// The beacon: one UDP datagram that announces a device on the local network
// (its identity and TCP port) with two flags, "hi" (please answer me) and
// "bye" (I am leaving).
//
// On the wire a beacon is exactly one compact JSON object and nothing else:
//   {"wf":2,"id":"…","name":"…","tech":"…","os":"…","dev":"computer",
//    "port":47821,"ver":"…","hi":true,"bye":true}
// the two flags only when set. The reader also takes the keys in any order
// (unknown keys skipped, a repeated key refused), white space around the
// object, and the same values as an array in that order.
//
// Beacons come from anyone on the network: the reader only parses (a bad
// datagram is simply refused); whether a parsed beacon counts is decided by
// accept_beacon.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "identity/local_info.h"
#include "util/result.h"

namespace wf {

// The protocol version beacons carry in "wf".
inline constexpr std::uint32_t kBeaconVersion = 2;
// The most of a datagram that is read; a longer one is seen cut to this.
inline constexpr std::size_t kMaxBeaconBytes = 2048;

struct Beacon {
  std::uint32_t wf = 0;
  std::string id;
  std::string name;
  std::string tech;
  std::string os;
  DeviceKind dev = DeviceKind::Computer;
  std::uint16_t port = 0;
  std::string ver;
  bool hi = false;
  bool bye = false;
  friend bool operator==(const Beacon&, const Beacon&) = default;
};

// The datagram announcing `info`, with the flags set as given.
std::string write_beacon(const LocalInfo& info, bool hi, bool bye);

// The beacon in one datagram, or why it is not one ("missing field `ver`",
// "duplicate field `id`", a type or syntax error).
Result<Beacon> parse_beacon(std::string_view datagram);

// Whether a parsed beacon counts for a device whose own id is `own_id`: the
// version must be 2, the id must have the exact form of a device id (26
// base32 characters, so a stranger cannot make the node keep or answer
// arbitrary texts as ids), and it must not be this device's own beacon
// heard back from the network.
bool accept_beacon(const Beacon& beacon, std::string_view own_id);

// The announced identity a beacon carries.
LocalInfo beacon_info(const Beacon& beacon);

}  // namespace wf
