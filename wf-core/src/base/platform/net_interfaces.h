// The computer's network interfaces, one record per usable address, as the
// system lists them (getifaddrs). Loopback, link-local IPv4 and virtual
// interfaces are all in the list; callers filter it for what they need (the
// beacon loop's broadcast addresses, the pairing link's and the browser
// links' IPv4 addresses).
#pragma once

#include <ifaddrs.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/function_ref.h"
#include "util/result.h"

namespace wf {

struct Ipv4InterfaceAddress {
  std::array<std::uint8_t, 4> ip{};
  std::array<std::uint8_t, 4> netmask{};  // 0.0.0.0 when the system gives none
  std::uint8_t prefix_len = 0;            // the one bits of netmask, wherever they are
  std::optional<std::array<std::uint8_t, 4>> broadcast{};
  friend bool operator==(const Ipv4InterfaceAddress&, const Ipv4InterfaceAddress&) = default;
};

struct Ipv6InterfaceAddress {
  std::array<std::uint8_t, 16> ip{};
  std::array<std::uint8_t, 16> netmask{};
  std::uint8_t prefix_len = 0;
  std::optional<std::array<std::uint8_t, 16>> broadcast{};
  friend bool operator==(const Ipv6InterfaceAddress&, const Ipv6InterfaceAddress&) = default;
};

// The interface's operational status, numbered as in RFC 2863.
enum class LinkStatus : std::uint8_t { Up = 1, Unknown = 4 };

struct NetInterface {
  std::string name;  // bytes that are not UTF-8 replaced by U+FFFD
  std::variant<Ipv4InterfaceAddress, Ipv6InterfaceAddress> address;
  std::optional<std::uint32_t> index{};  // absent when the system has none for the name
  bool point_to_point = false;
  LinkStatus link_status = LinkStatus::Unknown;
  friend bool operator==(const NetInterface&, const NetInterface&) = default;
};

// A fresh snapshot of the interface table, in the system's order. Entries
// without an IPv4 or IPv6 address are left out, and so are IPv6 link-local
// addresses (fe80::/16). The broadcast address is kept only for an
// interface flagged for broadcast (on a point-to-point link the same field
// holds the peer's address). The only error is getifaddrs' own. Safe to
// call from any thread.
Result<std::vector<NetInterface>> list_interfaces();

// The records list_interfaces makes of a system list, with `index_of`
// giving the index of an interface name (0: none). For tests, which build
// the list by hand.
std::vector<NetInterface> interfaces_from(const ifaddrs* head,
                                          FunctionRef<unsigned(const char*)> index_of);

}  // namespace wf
