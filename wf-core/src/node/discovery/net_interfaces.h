// The computer's network interfaces and their addresses, one record per
// address, as the system lists them (loopback and link-local IPv4 included;
// callers filter).
//
// So far a record carries what the pairing link needs: the interface's name
// and the address itself.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "util/result.h"

namespace wf {

struct Ipv4InterfaceAddress {
  std::array<std::uint8_t, 4> ip{};
  friend bool operator==(const Ipv4InterfaceAddress&, const Ipv4InterfaceAddress&) = default;
};

struct Ipv6InterfaceAddress {
  std::array<std::uint8_t, 16> ip{};
  friend bool operator==(const Ipv6InterfaceAddress&, const Ipv6InterfaceAddress&) = default;
};

struct NetInterface {
  std::string name;  // bytes that are not UTF-8 replaced by U+FFFD
  std::variant<Ipv4InterfaceAddress, Ipv6InterfaceAddress> address;
  friend bool operator==(const NetInterface&, const NetInterface&) = default;
};

// A fresh snapshot of the interface table, in the system's order. Entries
// without an IPv4 or IPv6 address are left out, and so are IPv6 link-local
// addresses (fe80::/16). The only error is getifaddrs' own. Safe to call from
// any thread.
Result<std::vector<NetInterface>> list_interfaces();

}  // namespace wf
