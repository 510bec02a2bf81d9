// The pairing link: one line of text that lets another device add this one
// ("wobblefern://add?id={}&p={}&h={}&n={}": device id, TCP port, up to four
// IPv4 addresses joined by ",", percent-encoded display name), built here
// and read back when a user pastes or scans another device's link.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "platform/net_interfaces.h"
#include "util/result.h"

namespace wf {

class Node;

inline constexpr std::string_view kPairingLinkPrefix = "wobblefern://add?";

// The link of this node: its id, its bound port, the addresses of
// link_addresses(list_interfaces()) (none when the list fails) and the
// display name of the current settings. Takes the state lock only to copy
// the settings. Never fails.
std::string pairing_link(Node& node);

// The addresses a link offers, in dotted form: the IPv4 addresses of the
// list in its order, without loopback (127/8) and link-local (169.254/16)
// ones, those in 192.168/16 moved first (otherwise keeping their order),
// neighbours that repeat an address dropped, at most four.
std::vector<std::string> link_addresses(const std::vector<NetInterface>& interfaces);

// Every UTF-8 byte of `text` but A-Z, a-z, 0-9, "-", ".", "_" and "~" as
// "%" and two upper-case hex digits (a space is %20).
std::string percent_encode(std::string_view text);

// The link's text from its parts; `addresses` joined with ",".
std::string pairing_link_text(std::string_view id, std::uint16_t port,
                              const std::vector<std::string>& addresses, std::string_view name);

// What a link names: a device, its port and where to try it.
struct LinkTarget {
  std::string id;
  std::uint16_t port = 0;
  std::vector<asio::ip::address> hosts;  // in the link's order, repeats kept
};

// Reads a link. Errors, in the order they are checked: "not a Wobblefern
// link" (it does not begin with exactly "wobblefern://add?"), "the link has
// no device id" (none, empty, or not of the form of a device id), "the link
// has no port" (not a decimal 1 to 65535, "+" allowed before it). Only the
// keys "id", "p" and "h" are read; a later pair of a key replaces an earlier
// one, a value that does not percent-decode is skipped. An empty host list
// is no error here.
Result<LinkTarget> parse_pairing_link(std::string_view link);

// The parts of an "h" value (already decoded) that are IP addresses: each
// part between "," read whole as IPv4 dotted form, else as IPv6 text form
// (no scope suffix, no blanks); other parts are dropped.
std::vector<asio::ip::address> parse_link_hosts(std::string_view value);

}  // namespace wf
