/*
 * Checks how the system's linked list of `ifaddrs` becomes a list of interfaces. `FakeList` builds
 * such a list by hand and `interfaces_from` converts it, using a name lookup that the test passes
 * in, so those results do not depend on the computer running them. Only the last test reads the
 * real interfaces.
 */
#include "platform/net_interfaces.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

namespace wf {
namespace {

// A hand-made system interface list: entries with their socket addresses.
class FakeList {
 public:
  // An entry named `name` with `addr` (nothing: no address); `mask` and
  // `broad` in the same form; "" leaves a pointer null.
  FakeList& add(const char* name, const std::string& addr, const std::string& mask,
                const std::string& broad, unsigned flags) {
    // The new entry starts zeroed, so whatever is not set below stays null. `ifa_next` is left for
    // `head()` to fill in.
    ifaddrs& e = entries_.emplace_back();
    names_.emplace_back(name);
    e.ifa_name = names_.back().data();
    e.ifa_flags = flags;
    e.ifa_addr = address(addr);
    e.ifa_netmask = address(mask);
    e.ifa_broadaddr = address(broad);
    return *this;
  }
  // An entry whose address is of another family (a link-layer entry).
  FakeList& add_link(const char* name) {
    ifaddrs& e = entries_.emplace_back();
    names_.emplace_back(name);
    e.ifa_name = names_.back().data();
    sockaddr_storage& s = storage_.emplace_back();
    s.ss_family = AF_PACKET;
    e.ifa_addr = reinterpret_cast<sockaddr*>(&s);
    return *this;
  }
  // Links the entries at the time of the call, so it belongs after the last `add`; an entry added
  // later is not reached until it is called again. Writing `i + 1 < size` keeps an empty list
  // right, where `size - 1` would wrap around. The list must outlive the use of the pointer.
  const ifaddrs* head() {
    for (std::size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].ifa_next = &entries_[i + 1];
    return entries_.empty() ? nullptr : &entries_.front();
  }

 private:
  // A colon in the text selects IPv6. `sockaddr_storage` is large and aligned enough for either
  // family and starts zeroed, so the port and scope stay 0. The check on `inet_pton` catches a
  // mistyped address in a test.
  sockaddr* address(const std::string& text) {
    if (text.empty()) return nullptr;
    sockaddr_storage& s = storage_.emplace_back();
    if (text.find(':') != std::string::npos) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
      in6->sin6_family = AF_INET6;
      EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr), 1) << text;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&s);
      in->sin_family = AF_INET;
      EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &in->sin_addr), 1) << text;
    }
    return reinterpret_cast<sockaddr*>(&s);
  }

  // Deques, because the entries point into the names, the addresses and each other, and appending
  // to a deque does not move the elements it already has. In a vector, the next `add` could leave
  // those pointers dangling.
  std::deque<ifaddrs> entries_;
  std::deque<std::string> names_;
  std::deque<sockaddr_storage> storage_;
};

// Gives 0 for an unknown name, as `if_nametoindex` does; the `eth7` entry checks that this ends up
// as no index at all.
unsigned index_by_name(const char* name) {
  const std::string n = name;
  if (n == "lo") return 1;
  if (n == "en0") return 4;
  return 0;
}

using V4 = std::array<std::uint8_t, 4>;

// `std::get` throws when the address is of the other family, so a wrong family fails the test.
const Ipv4InterfaceAddress& v4(const NetInterface& i) {
  return std::get<Ipv4InterfaceAddress>(i.address);
}
const Ipv6InterfaceAddress& v6(const NetInterface& i) {
  return std::get<Ipv6InterfaceAddress>(i.address);
}

TEST(NetInterfaces, KeepsLoopbackAndDropsLinkLocalIpv6AndAddresslessEntries) {
  FakeList list;
  list.add("lo", "127.0.0.1", "255.0.0.0", "", IFF_UP | IFF_LOOPBACK | IFF_RUNNING)
      .add("lo", "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "", IFF_UP | IFF_LOOPBACK)
      .add("lo", "fe80::1", "ffff:ffff:ffff:ffff::", "", IFF_UP)
      .add("en0", "fe80::1234", "ffff:ffff:ffff:ffff::", "", IFF_UP)
      .add("en0", "fe81::1", "ffff::", "", IFF_UP)
      .add("en0", "fd00::5", "ffff:ffff:ffff:ffff::", "", IFF_UP)
      .add("en0", "", "", "", IFF_UP)
      .add_link("en0");
  const auto out = interfaces_from(list.head(), [](const char* n) { return index_by_name(n); });
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].name, "lo");
  EXPECT_EQ(v4(out[0]).ip, (V4{127, 0, 0, 1}));
  EXPECT_EQ(v4(out[0]).prefix_len, 8);
  EXPECT_EQ(out[0].index, 1u);
  EXPECT_EQ(out[0].link_status, LinkStatus::Up);
  EXPECT_EQ(v6(out[1]).ip[15], 1);  // ::1 is not link-local
  EXPECT_EQ(v6(out[1]).prefix_len, 128);
  // This entry has `IFF_UP` without `IFF_RUNNING`, which does not prove a working link; the first
  // entry has both and is `Up`.
  EXPECT_EQ(out[1].link_status, LinkStatus::Unknown);
  EXPECT_EQ(v6(out[2]).ip[1], 0x81);  // only fe80::/16 is left out
  EXPECT_EQ(v6(out[3]).ip[0], 0xfd);
  EXPECT_EQ(v6(out[3]).prefix_len, 64);
  EXPECT_EQ(out[3].index, 4u);
}

TEST(NetInterfaces, ReadsTheBroadcastAddressOnlyWhereTheInterfaceBroadcasts) {
  FakeList list;
  list.add("eth7", "192.168.1.20", "255.255.255.0", "192.168.1.255",
           IFF_UP | IFF_BROADCAST | IFF_RUNNING)
      .add("utun3", "10.8.0.2", "255.255.255.255", "10.8.0.1", IFF_UP | IFF_POINTOPOINT)
      .add("en1", "10.1.0.2", "", "", IFF_UP | IFF_BROADCAST)
      .add("en2", "10.2.0.2", "255.255.0.255", "fd00::1", IFF_UP | IFF_BROADCAST)
      .add("en3", "10.3.0.2", "ffff::", "", IFF_UP)
      .add(
          "\xff"
          "bad",
          "10.4.0.2", "255.0.0.0", "", 0);
  const auto out = interfaces_from(list.head(), [](const char* n) { return index_by_name(n); });
  ASSERT_EQ(out.size(), 6u);

  EXPECT_EQ(v4(out[0]).broadcast, (V4{192, 168, 1, 255}));
  EXPECT_EQ(v4(out[0]).prefix_len, 24);
  EXPECT_FALSE(out[0].point_to_point);
  EXPECT_FALSE(out[0].index.has_value());  // the name is unknown to the system

  // The peer's address of a tunnel is no broadcast address.
  EXPECT_FALSE(v4(out[1]).broadcast.has_value());
  EXPECT_TRUE(out[1].point_to_point);

  // No netmask: 0.0.0.0, prefix 0, still listed.
  EXPECT_EQ(v4(out[2]).netmask, (V4{0, 0, 0, 0}));
  EXPECT_EQ(v4(out[2]).prefix_len, 0);
  EXPECT_FALSE(v4(out[2]).broadcast.has_value());

  // A non-contiguous mask counts its ones; a broadcast of the other family
  // is dropped.
  EXPECT_EQ(v4(out[3]).prefix_len, 24);
  EXPECT_FALSE(v4(out[3]).broadcast.has_value());

  // A netmask of the other family reads as all zeros.
  EXPECT_EQ(v4(out[4]).netmask, (V4{0, 0, 0, 0}));

  // The byte 0xff is not valid UTF-8 and becomes U+FFFD. The literal is split because a hex escape
  // takes in every hex digit that follows, and the "ba" of "bad" would be read as part of it.
  EXPECT_EQ(out[5].name,
            "\xEF\xBF\xBD"
            "bad");
}

TEST(NetInterfaces, ListsThisComputersLoopback) {
  auto listed = list_interfaces();
  ASSERT_TRUE(listed.ok()) << listed.error().full_text();
  bool loopback = false;
  for (const NetInterface& i : *listed) {
    const auto* a = std::get_if<Ipv4InterfaceAddress>(&i.address);
    // The address alone is not enough: the entry must also have an index, which shows that the
    // lookup by name works on the real system.
    if (a != nullptr && a->ip == V4{127, 0, 0, 1}) loopback = i.index.has_value();
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace wf
