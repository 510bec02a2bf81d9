// Where a browser on another device finds the upload server: the port the
// server listens on and one link per usable IPv4 address of this computer,
// best first (the address that carries the default route, then private
// home and office networks; tunnels, bridges and virtual machines' networks
// last).
//
// Pure functions except routed_ipv4_address, lan_urls (which ask the system)
// and bind_web_listener. All are safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/net_interfaces.h"
#include "util/result.h"

namespace wf {

using Ipv4Bytes = std::array<std::uint8_t, 4>;

// The ports the server tries, in order: well-known ones that are easy to
// type, then any free port (0).
inline constexpr std::array<std::uint16_t, 5> kWebPorts = {80, 8080, 8000, 47822, 0};

// How good an address is for the links: +100 for the routed address, +20
// for the private ranges (+5 more for 192.168/16), -30 for carrier-grade
// NAT (100.64/10), -50 for an interface whose name looks virtual (docker,
// veth, tun, bridge, VPNs, ...; matched without regard to ASCII case).
int lan_address_score(std::string_view interface_name, const Ipv4Bytes& ip,
                      const std::optional<Ipv4Bytes>& routed);

// The IPv4 addresses of `interfaces` that a device on the network can
// reach (not loopback, not link-local 169.254/16), best score first, equal
// scores by address, each address once.
std::vector<Ipv4Bytes> rank_lan_addresses(const std::vector<NetInterface>& interfaces,
                                          const std::optional<Ipv4Bytes>& routed);

// "http://{address}{port}/{code}"; the port text is empty for 80 and
// ":{port}" otherwise.
std::string browser_url(const Ipv4Bytes& ip, std::uint16_t port, std::string_view code);

// The local IPv4 address the system would use to reach the internet, or
// nothing. Connecting a datagram socket only chooses a route: no packet is
// sent.
std::optional<Ipv4Bytes> routed_ipv4_address();

// The links to the server at `port` with `code` for this computer's
// addresses, best first; empty when it has no usable address. Never fails.
std::vector<std::string> lan_urls(std::uint16_t port, std::string_view code);

// A listener on 0.0.0.0 at the first of `ports` that binds; the error of
// the last port tried when none does.
Result<asio::ip::tcp::acceptor> bind_web_listener(const asio::any_io_executor& executor,
                                                  std::span<const std::uint16_t> ports);

}  // namespace wf
