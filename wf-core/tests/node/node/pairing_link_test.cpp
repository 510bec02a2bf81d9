/*
 * Checks the pairing link from both ends: which interface addresses go into it, how the name is
 * encoded, the exact text that results, and what reading such a text accepts or refuses. Tables of
 * cases run through link_addresses, percent_encode and parse_pairing_link, while pairing_link_text
 * is compared with whole links. The tests share no state, only two helpers that build interface
 * entries.
 */
#include <gtest/gtest.h>

#include "node/pairing_link.h"

namespace wf {
namespace {

NetInterface v4(const char* name, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return NetInterface{name, Ipv4InterfaceAddress{{a, b, c, d}}};
}

// Sets only the last of the address bytes, which gives ::1 as long as the type starts the others
// at zero.
NetInterface v6_loopback() {
  Ipv6InterfaceAddress a;
  a.ip[15] = 1;
  return NetInterface{"lo", a};
}

TEST(PairingLink, AddressesPutPrivateHomeNetworksFirstAndKeepFour) {
  struct Case {
    const char* what;
    std::vector<NetInterface> interfaces;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"192.168 first, order kept within each group",
       {v4("en0", 10, 0, 0, 5), v4("en1", 192, 168, 1, 20), v4("en2", 172, 16, 0, 9),
        v4("en3", 192, 168, 2, 7)},
       {"192.168.1.20", "192.168.2.7", "10.0.0.5", "172.16.0.9"}},
      {"six usable addresses: the first four after reordering",
       {v4("a", 10, 0, 0, 1), v4("b", 10, 0, 0, 2), v4("c", 10, 0, 0, 3), v4("d", 10, 0, 0, 4),
        v4("e", 192, 168, 0, 5), v4("f", 10, 0, 0, 6)},
       {"192.168.0.5", "10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"loopback, link-local and IPv6 left out",
       {v4("lo", 127, 0, 0, 1), v6_loopback(), v4("en0", 169, 254, 10, 3),
        v4("en0", 192, 168, 1, 20), v4("lo", 127, 9, 9, 9)},
       {"192.168.1.20"}},
      {"neighbours that repeat an address give it once; apart, twice",
       {v4("a", 10, 1, 1, 1), v4("b", 10, 1, 1, 1), v4("c", 10, 2, 2, 2), v4("d", 10, 1, 1, 1)},
       {"10.1.1.1", "10.2.2.2", "10.1.1.1"}},
      {"repeats that become neighbours by the reordering",
       {v4("a", 192, 168, 0, 1), v4("b", 10, 0, 0, 1), v4("c", 192, 168, 0, 1)},
       {"192.168.0.1", "10.0.0.1"}},
      {"nothing usable", {v4("lo", 127, 0, 0, 1)}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(link_addresses(c.interfaces), c.expected) << c.what;
}

TEST(PairingLink, NameIsPercentEncodedByteForByte) {
  struct Case {
    std::string name;
    std::string encoded;
  };
  // Each byte outside the plain set gets its own escape, so the two UTF-8 bytes C3 AB become
  // %C3%AB. Escaping "&" and "=" keeps a name from being read as further parameters.
  const Case cases[] = {
      {"Anna's Mac", "Anna%27s%20Mac"},
      {"Zo\xC3\xAB", "Zo%C3%AB"},
      {"a&b=c,d/e+f", "a%26b%3Dc%2Cd%2Fe%2Bf"},
      {"Plain-Name_1.2~x", "Plain-Name_1.2~x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode(c.name), c.encoded) << c.name;
}

TEST(PairingLink, TextHasItsFourParametersInOrder) {
  const std::string id = "abcdefghijklmnopqrstuvwxya";
  // The commas between hosts stay plain, while a comma inside a name would become %2C.
  EXPECT_EQ(pairing_link_text(id, 47821, {"192.168.1.20", "10.0.0.5"}, "Anna's Mac"),
            "wobblefern://add?id=abcdefghijklmnopqrstuvwxya&p=47821&h=192.168.1.20,10.0.0.5"
            "&n=Anna%27s%20Mac");
  // Port 0 and an empty host list still leave their keys in the text; the reader refuses p=0.
  EXPECT_EQ(pairing_link_text(id, 0, {}, "x"),
            "wobblefern://add?id=abcdefghijklmnopqrstuvwxya&p=0&h=&n=x");
}

TEST(PairingLink, ReadingALinkChecksSchemeIdAndPort) {
  const std::string id = "abcdefghijklmnopqrstuvwxya";
  struct Case {
    std::string link;
    std::string error;  // empty: reads
    std::uint16_t port = 0;
    std::vector<std::string> hosts = {};
  };
  // A bad scheme, id or port fails the whole link, but a bad host is merely dropped. Values are
  // decoded before they are examined: %2B47821 becomes +47821 and reads as 47821, and %2C splits
  // the host list like a plain comma. Repeated hosts are kept.
  const Case cases[] = {
      {"Wobblefern://add?id=" + id + "&p=1&h=10.0.0.1", "not a Wobblefern link"},
      {" wobblefern://add?id=" + id + "&p=1&h=10.0.0.1", "not a Wobblefern link"},
      {"wobblefern://add", "not a Wobblefern link"},
      {"wobblefern://add?p=47821&h=10.0.0.1", "the link has no device id"},
      {"wobblefern://add?id=&p=47821&h=10.0.0.1", "the link has no device id"},
      {"wobblefern://add?id=ABCDEFGHIJKLMNOPQRSTUVWXYA&p=1", "the link has no device id"},
      {"wobblefern://add?id=..%2F..%2Fetc&p=1", "the link has no device id"},
      {"wobblefern://add?id=" + id + "x&p=1", "the link has no device id"},
      {"wobblefern://add?id=" + id, "the link has no port"},
      {"wobblefern://add?id=" + id + "&p=0", "the link has no port"},
      {"wobblefern://add?id=" + id + "&p=65536", "the link has no port"},
      {"wobblefern://add?id=" + id + "&p=-1", "the link has no port"},
      {"wobblefern://add?id=" + id + "&p=%2047821", "the link has no port"},
      {"wobblefern://add?id=" + id + "&p=+", "the link has no port"},
      {"wobblefern://add?id=" + id + "&p=99999999999999999999", "the link has no port"},
      {"wobblefern://add?id=" + id + "&p=%2B47821&h=10.0.0.1", "", 47821, {"10.0.0.1"}},
      {"wobblefern://add?id=" + id + "&p=047821&h=10.0.0.1", "", 47821, {"10.0.0.1"}},
      {"wobblefern://add?id=" + id + "&p=65535", "", 65535, {}},
      // A later pair replaces an earlier one; one that does not decode is
      // skipped and the earlier value stays.
      {"wobblefern://add?p=1&id=" + id + "&p=2&p=%zz&h=10.0.0.9&h=10.0.0.1", "", 2, {"10.0.0.1"}},
      // A part without "=" and unknown keys are ignored; the name is not read.
      {"wobblefern://add?x&id=" + id + "&n=%zz&P=9&p=3", "", 3, {}},
      {"wobblefern://add?id=" + id + "&p=1&h=host.local,10.0.0.1%20,fe80::1%25en0,bad", "", 1, {}},
      // A NUL ends the text for the system's address reader: refused.
      {"wobblefern://add?id=" + id + "&p=1&h=10.0.0.1%00junk,::1%00", "", 1, {}},
      {"wobblefern://add?id=" + id + "&p=1&h=10.0.0.1%2C10.0.0.2,::1,10.0.0.1",
       "",
       1,
       {"10.0.0.1", "10.0.0.2", "::1", "10.0.0.1"}},
  };
  for (const Case& c : cases) {
    auto read = parse_pairing_link(c.link);
    if (!c.error.empty()) {
      // Must hold before error() is read, hence ASSERT.
      ASSERT_FALSE(read.ok()) << c.link;
      EXPECT_EQ(read.error().message(), c.error) << c.link;
      continue;
    }
    // The message is built only on failure, so error() is not called on a successful read.
    ASSERT_TRUE(read.ok()) << c.link << ": " << read.error().message();
    EXPECT_EQ(read->id, id);
    EXPECT_EQ(read->port, c.port) << c.link;
    std::vector<std::string> hosts;
    // Hosts are parsed addresses, so they are turned back into text for the comparison.
    for (const auto& h : read->hosts) hosts.push_back(h.to_string());
    EXPECT_EQ(hosts, c.hosts) << c.link;
  }
}

}  // namespace
}  // namespace wf
