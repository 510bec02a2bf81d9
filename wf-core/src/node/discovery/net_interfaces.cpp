#include "discovery/net_interfaces.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include "util/utf8.h"

namespace wf {

namespace {

using InterfaceAddress = std::variant<Ipv4InterfaceAddress, Ipv6InterfaceAddress>;

// The address of a socket address the system gives, if it is one we use.
std::optional<InterfaceAddress> usable_address(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    Ipv4InterfaceAddress a;
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.ip.data(), &in->sin_addr, a.ip.size());
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    Ipv6InterfaceAddress a;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(a.ip.data(), &in6->sin6_addr, a.ip.size());
    // Only the first 16 bits are tested: fe80::/16 is what is left out.
    if (a.ip[0] == 0xfe && a.ip[1] == 0x80) return std::nullopt;
    return a;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<NetInterface>> list_interfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) == -1) return Error::last_os_error();
  std::vector<NetInterface> out;
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    std::optional<InterfaceAddress> address = usable_address(entry->ifa_addr);
    if (!address) continue;
    out.push_back(NetInterface{utf8_lossy(entry->ifa_name), *address});
  }
  ::freeifaddrs(head);
  return out;
}

}  // namespace wf
