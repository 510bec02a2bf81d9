/*
 * Turns this node's identity and network addresses into a line of text and turns such a line back
 * into a target to connect to. Building gathers the interface list, filters and orders its
 * addresses, then joins the parts, percent-encoding just the display name. Reading checks the
 * prefix, splits the rest into key and value pairs, and validates the id and port strictly but the
 * hosts leniently. The functions share no state of their own, so the two directions can change
 * separately as long as they agree on the prefix and the keys.
 */
#include "node/pairing_link.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <optional>

#include "node/node.h"
#include "store/ids_and_text.h"

namespace wf {

namespace {

constexpr std::size_t kMaxLinkAddresses = 4;

// Taking an unsigned char means bytes of 0x80 and above fall outside every range here, so each
// byte of a multi-byte UTF-8 character gets escaped.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// A decimal port from 1 to 65535, "+" allowed before the digits.
std::optional<std::uint16_t> parse_link_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next multiplication: "65536"
    // goes from 6553 to 65536 and is refused. Leading zeros pass, "0080" giving 80.
    if (value > 65535) return std::nullopt;  // also stops any overflow
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<asio::ip::address> parse_ip(std::string_view text) {
  // inet_pton reads the whole text and knows no scope suffix, unlike
  // make_address, which would take "fe80::1%en0".
  // It also stops at a NUL, which would let "127.0.0.1%00junk" pass.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // inet_pton needs a terminated string, and the view may be a slice that ends at a comma.
  const std::string s(text);
  asio::ip::address_v4::bytes_type v4{};
  if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return asio::ip::address_v4(v4);
  asio::ip::address_v6::bytes_type v6{};
  if (::inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return asio::ip::address_v6(v6);
  return std::nullopt;
}

}  // namespace

std::vector<std::string> link_addresses(const std::vector<NetInterface>& interfaces) {
  std::vector<std::array<std::uint8_t, 4>> found;
  for (const NetInterface& entry : interfaces) {
    const auto* v4 = std::get_if<Ipv4InterfaceAddress>(&entry.address);
    if (v4 == nullptr) continue;
    const auto& ip = v4->ip;
    if (ip[0] == 127 || (ip[0] == 169 && ip[1] == 254)) continue;
    found.push_back(ip);
  }
  // Runs before the cut to kMaxLinkAddresses, so a 192.168 address listed fifth still gets a
  // place.
  std::stable_partition(found.begin(), found.end(),
                        [](const auto& ip) { return ip[0] == 192 && ip[1] == 168; });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.size() > kMaxLinkAddresses) found.resize(kMaxLinkAddresses);
  std::vector<std::string> out;
  for (const auto& ip : found) out.push_back(asio::ip::address_v4(ip).to_string());
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps both kHex indexes within 0 to 15; byte 0xC3 gives 12 and 3, written as
  // "%C3".
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string pairing_link_text(std::string_view id, std::uint16_t port,
                              const std::vector<std::string>& addresses, std::string_view name) {
  std::string link(kPairingLinkPrefix);
  link += "id=";
  link += id;
  link += "&p=" + std::to_string(port) + "&h=";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) link += ',';
    link += addresses[i];
  }
  link += "&n=" + percent_encode(name);
  return link;
}

std::string pairing_link(Node& node) {
  auto interfaces = list_interfaces();
  const std::vector<std::string> addresses =
      interfaces ? link_addresses(*interfaces) : std::vector<std::string>{};
  return pairing_link_text(node.identity.device_id, node.tcp_port, addresses,
                           current_config(node).display_name);
}

std::vector<asio::ip::address> parse_link_hosts(std::string_view value) {
  std::vector<asio::ip::address> hosts;
  for (;;) {
    const std::size_t comma = value.find(',');
    // With no comma left, substr takes the whole remainder, so the last part is parsed before the
    // loop ends. An empty value is one empty part, which parse_ip refuses.
    if (auto ip = parse_ip(value.substr(0, comma))) hosts.push_back(*ip);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return hosts;
}

Result<LinkTarget> parse_pairing_link(std::string_view link) {
  if (!link.starts_with(kPairingLinkPrefix)) return Error("not a Wobblefern link");
  const auto query = query_values(link.substr(kPairingLinkPrefix.size()));

  LinkTarget target;
  const auto id = query.find("id");
  // An id is used as the name of a saved device and of its conversation:
  // only the form of a real device id is taken.
  if (id == query.end() || !is_device_id(id->second)) return Error("the link has no device id");
  target.id = id->second;

  const auto port = query.find("p");
  // Stays empty for both a missing and a malformed port, so one check below covers both.
  std::optional<std::uint16_t> parsed_port;
  if (port != query.end()) parsed_port = parse_link_port(port->second);
  if (!parsed_port) return Error("the link has no port");
  target.port = *parsed_port;

  if (const auto hosts = query.find("h"); hosts != query.end()) {
    target.hosts = parse_link_hosts(hosts->second);
  }
  return target;
}

}  // namespace wf
