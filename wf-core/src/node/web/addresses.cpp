/*
 * Builds the links a browser on another device can open, and binds the listener behind them.
 * lan_urls() runs the whole chain: it lists the interfaces, asks the system which local address
 * its default route uses, ranks the addresses by score and turns each into a URL.
 * bind_web_listener() stands apart and supplies the port that the links carry. The functions share
 * no mutable state.
 */
#include "web/addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/tcp_listener.h"
#include "platform/unique_fd.h"
#include "store/lower_case.h"

namespace wf {

namespace {

// Parts of interface names that tell of tunnels, bridges, containers and
// virtual machines: their addresses are rarely reachable from a phone.
constexpr std::array<std::string_view, 17> kVirtualNameParts = {
    "docker", "veth",      "vbox", "vmnet", "virbr",     "tun", "tap",  "pdp_ip", "bridge",
    "br-",    "vethernet", "wsl",  "zt",    "tailscale", "vpn", "awdl", "ipsec"};

// Only used to choose a route: a connected datagram socket sends nothing.
// An address of the documentation range, so that no real host could ever be
// reached even by mistake; the default route covers it like any other.
constexpr Ipv4Bytes kRouteProbe = {192, 0, 2, 1};
constexpr std::uint16_t kRouteProbePort = 80;

constexpr std::size_t kInsertionSortLimit = 20;

bool in_private_range(const Ipv4Bytes& ip) {
  // The mask keeps the high four bits of the second byte, so 172.16 to 172.31 match: 20 & 0xF0 is
  // 16, while 32 & 0xF0 is 32.
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

bool looks_virtual(std::string_view interface_name) {
  const std::string name = ascii_lower(interface_name);
  // A part matches anywhere in the name, so "utun3" counts as virtual through "tun".
  return std::any_of(kVirtualNameParts.begin(), kVirtualNameParts.end(),
                     [&](std::string_view part) { return name.find(part) != std::string::npos; });
}

// Highest score first; equal scores by address, lowest first.
bool better(const std::pair<int, Ipv4Bytes>& a, const std::pair<int, Ipv4Bytes>& b) {
  if (a.first != b.first) return a.first > b.first;
  return a.second < b.second;
}

}  // namespace

int lan_address_score(std::string_view interface_name, const Ipv4Bytes& ip,
                      const std::optional<Ipv4Bytes>& routed) {
  int score = 0;
  if (routed && *routed == ip) score += 100;
  if (in_private_range(ip)) score += 20;
  if (ip[0] == 192 && ip[1] == 168) score += 5;
  if (ip[0] == 100 && (ip[1] & 0xC0) == 64) score -= 30;
  if (looks_virtual(interface_name)) score -= 50;
  return score;
}

std::vector<Ipv4Bytes> rank_lan_addresses(const std::vector<NetInterface>& interfaces,
                                          const std::optional<Ipv4Bytes>& routed) {
  std::vector<std::pair<int, Ipv4Bytes>> scored;
  for (const NetInterface& entry : interfaces) {
    const auto* v4 = std::get_if<Ipv4InterfaceAddress>(&entry.address);
    if (v4 == nullptr) continue;
    const Ipv4Bytes& ip = v4->ip;
    if (ip[0] == 127 || (ip[0] == 169 && ip[1] == 254)) continue;
    scored.emplace_back(lan_address_score(entry.name, ip, routed), ip);
  }
  // Pairs that compare equal are identical, so any sort gives one result;
  // short lists, the usual case, are cheapest by insertion.
  if (scored.size() <= kInsertionSortLimit) {
    for (std::size_t i = 1; i < scored.size(); ++i) {
      // Entries before i are already in order; the new one moves up until its neighbour is at
      // least as good.
      for (std::size_t j = i; j > 0 && better(scored[j], scored[j - 1]); --j) {
        std::swap(scored[j], scored[j - 1]);
      }
    }
  } else {
    std::sort(scored.begin(), scored.end(), better);
  }
  std::vector<Ipv4Bytes> out;
  for (const auto& [score, ip] : scored) {
    // One address may sit on two interfaces with different scores. The list is sorted by now, so
    // the copy kept is the one that scored best.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

std::string browser_url(const Ipv4Bytes& ip, std::uint16_t port, std::string_view code) {
  std::string url = "http://";
  url += asio::ip::address_v4(ip).to_string();
  // Browsers assume port 80 for http, so leaving it out gives a shorter link to type.
  if (port != 80) {
    url += ':';
    url += std::to_string(port);
  }
  url += "/";
  url += code;
  return url;
}

std::optional<Ipv4Bytes> routed_ipv4_address() {
  const platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Address and port are zero here: the system picks a port, and the address stays open until
  // connect() chooses a route.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return std::nullopt;
  }
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(kRouteProbePort);
  // The bytes are already in network order, so they are copied as they are; only the port needs
  // htons().
  std::memcpy(&probe.sin_addr, kRouteProbe.data(), kRouteProbe.size());
  const int rc = platform::retry_on_eintr(
      [&] { return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&probe), sizeof probe); });
  // Without a matching route connect() fails, and the ranking then goes on with no address earning
  // the routed bonus.
  if (rc != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // After connect() the socket's own name holds the source address the route selected; a wildcard
  // here means none was chosen.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET || local.sin_addr.s_addr == htonl(INADDR_ANY)) {
    return std::nullopt;
  }
  Ipv4Bytes ip;
  std::memcpy(ip.data(), &local.sin_addr, ip.size());
  return ip;
}

std::vector<std::string> lan_urls(std::uint16_t port, std::string_view code) {
  auto interfaces = list_interfaces();
  const std::vector<NetInterface> none;
  std::vector<std::string> urls;
  // A failed listing is treated as no interfaces, which yields no links rather than an error.
  for (const Ipv4Bytes& ip :
       rank_lan_addresses(interfaces ? *interfaces : none, routed_ipv4_address())) {
    urls.push_back(browser_url(ip, port, code));
  }
  return urls;
}

Result<asio::ip::tcp::acceptor> bind_web_listener(const asio::any_io_executor& executor,
                                                  std::span<const std::uint16_t> ports) {
  // Returned as it stands only when `ports` is empty; otherwise each failed bind replaces it.
  Error last("no port to try");
  for (std::uint16_t port : ports) {
    auto bound = bind_tcp_listener(executor, port);
    if (bound) return bound;
    last = std::move(bound).error();
  }
  return last;
}

}  // namespace wf
