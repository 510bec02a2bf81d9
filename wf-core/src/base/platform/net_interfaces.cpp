#include "platform/net_interfaces.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cstring>

#include "util/utf8.h"

namespace wf {

namespace {

using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;
using SystemAddress = std::variant<V4, V6>;

// The address of a socket address the system gives, if it is one we use.
std::optional<SystemAddress> usable_address(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    V4 a;
    std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, a.size());
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    V6 a;
    std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, a.size());
    // Only the first 16 bits are tested: fe80::/16 is what is left out.
    if (a[0] == 0xfe && a[1] == 0x80) return std::nullopt;
    return a;
  }
  return std::nullopt;
}

template <class A>
std::uint8_t count_ones(const A& mask) {
  int n = 0;
  for (std::uint8_t byte : mask) n += std::popcount(byte);
  return static_cast<std::uint8_t>(n);
}

// The address record of `ip`'s family, with the netmask and broadcast
// address only when the system gave them in that family.
template <class Record, class A>
Record address_record(const A& ip, const std::optional<SystemAddress>& netmask,
                      const std::optional<SystemAddress>& broadcast) {
  Record r;
  r.ip = ip;
  if (netmask) {
    if (const A* m = std::get_if<A>(&*netmask)) r.netmask = *m;
  }
  r.prefix_len = count_ones(r.netmask);
  if (broadcast) {
    if (const A* b = std::get_if<A>(&*broadcast)) r.broadcast = *b;
  }
  return r;
}

NetInterface interface_record(const ifaddrs& entry, const SystemAddress& ip,
                              FunctionRef<unsigned(const char*)> index_of) {
  NetInterface out;
  out.name = utf8_lossy(entry.ifa_name != nullptr ? entry.ifa_name : "");
  if (const unsigned index = entry.ifa_name != nullptr ? index_of(entry.ifa_name) : 0; index != 0) {
    out.index = index;
  }
  const auto netmask = usable_address(entry.ifa_netmask);
  // On a point-to-point link this field holds the peer's address instead.
  const auto broadcast =
      (entry.ifa_flags & IFF_BROADCAST) != 0 ? usable_address(entry.ifa_broadaddr) : std::nullopt;
  if (const V4* v4 = std::get_if<V4>(&ip)) {
    out.address = address_record<Ipv4InterfaceAddress>(*v4, netmask, broadcast);
  } else {
    out.address = address_record<Ipv6InterfaceAddress>(std::get<V6>(ip), netmask, broadcast);
  }
  out.point_to_point = (entry.ifa_flags & IFF_POINTOPOINT) != 0;
  out.link_status = (entry.ifa_flags & IFF_RUNNING) != 0 ? LinkStatus::Up : LinkStatus::Unknown;
  return out;
}

}  // namespace

std::vector<NetInterface> interfaces_from(const ifaddrs* head,
                                          FunctionRef<unsigned(const char*)> index_of) {
  std::vector<NetInterface> out;
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    const auto ip = usable_address(entry->ifa_addr);
    if (ip) out.push_back(interface_record(*entry, *ip, index_of));
  }
  return out;
}

Result<std::vector<NetInterface>> list_interfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) == -1) return Error::last_os_error();
  auto out = interfaces_from(head, [](const char* name) { return ::if_nametoindex(name); });
  ::freeifaddrs(head);
  return out;
}

}  // namespace wf
