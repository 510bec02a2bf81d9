/*
 * Checks how the upload server picks the addresses it shows and the port it listens on. Scores
 * given to an interface's name and address decide the ranking, the ranked addresses become links,
 * and a listener takes a port from a list of candidates. Most tests pass in made-up interfaces,
 * while the last two depend on the machine they run on.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "web/addresses.h"

namespace wf {
namespace {

NetInterface v4(std::string name, Ipv4Bytes ip) {
  return NetInterface{std::move(name), Ipv4InterfaceAddress{ip}};
}

TEST(LanAddressScore, FollowsTheRoutePrivateRangesAndVirtualNames) {
  const Ipv4Bytes routed = {192, 168, 1, 20};
  struct Case {
    std::string name;
    Ipv4Bytes ip;
    int score;
  };
  const Case cases[] = {
      {"en0", {192, 168, 1, 20}, 125},  // routed and 192.168/16
      {"utun3", {10, 8, 0, 2}, -30},    // "tun" inside the name
      {"bridge100", {192, 168, 2, 1}, -25}, {"wwan0", {100, 64, 0, 5}, -30},  // carrier-grade NAT
      {"eth0", {172, 32, 0, 1}, 0},  // just outside 172.16/12
      {"eth0", {172, 31, 255, 1}, 20},      {"eth0", {172, 16, 0, 1}, 20},
      {"Docker0", {172, 17, 0, 1}, -30},  // names compared in lower case
      {"eth0", {10, 0, 0, 1}, 20},          {"eth0", {8, 8, 4, 4}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lan_address_score(c.name, c.ip, routed), c.score) << c.name;
  }
  // The routed address keeps its bonus on an interface that looks virtual.
  EXPECT_EQ(lan_address_score("tailscale0", {100, 100, 1, 1}, Ipv4Bytes{100, 100, 1, 1}), 20);
  EXPECT_EQ(lan_address_score("en0", {192, 168, 1, 20}, std::nullopt), 25);
}

TEST(RankLanAddresses, BestFirstEqualScoresByAddressEachOnce) {
  const std::vector<NetInterface> interfaces = {
      v4("lo", {127, 0, 0, 1}),
      v4("utun3", {10, 8, 0, 2}),
      v4("bridge100", {192, 168, 2, 1}),
      v4("en0", {192, 168, 1, 20}),
      v4("en1", {169, 254, 10, 10}),
      NetInterface{"en0", Ipv6InterfaceAddress{{0x20, 0x01, 0x0d, 0xb8}}},
      v4("en5", {192, 168, 1, 20}),  // the same address on a second interface
  };
  // Loopback, link-local and IPv6 entries drop out, and the address shared by en0 and en5 appears
  // once. The rest score 125, -25 and -30.
  const std::vector<Ipv4Bytes> expected = {{192, 168, 1, 20}, {192, 168, 2, 1}, {10, 8, 0, 2}};
  EXPECT_EQ(rank_lan_addresses(interfaces, Ipv4Bytes{192, 168, 1, 20}), expected);

  const std::vector<NetInterface> plain = {v4("en0", {192, 168, 1, 30}),
                                           v4("en1", {192, 168, 1, 20})};
  const std::vector<Ipv4Bytes> by_address = {{192, 168, 1, 20}, {192, 168, 1, 30}};
  EXPECT_EQ(rank_lan_addresses(plain, std::nullopt), by_address);
  EXPECT_TRUE(rank_lan_addresses({}, std::nullopt).empty());
}

TEST(RankLanAddresses, LongListsSortLikeShortOnes) {
  std::vector<NetInterface> many;
  // Added from .30 down to .1, so the input order is the reverse of the one wanted. Multiples of
  // three are virtual: twenty addresses score 20 and fill places 0 to 19, ten score -30 and
  // follow.
  for (std::uint8_t i = 30; i > 0; --i) many.push_back(v4(i % 3 ? "eth0" : "veth1", {10, 0, 0, i}));
  const std::vector<Ipv4Bytes> ranked = rank_lan_addresses(many, std::nullopt);
  ASSERT_EQ(ranked.size(), 30u);
  EXPECT_EQ(ranked.front(), (Ipv4Bytes{10, 0, 0, 1}));  // 1 % 3 != 0: not virtual
  EXPECT_EQ(ranked[19], (Ipv4Bytes{10, 0, 0, 29}));
  EXPECT_EQ(ranked[20], (Ipv4Bytes{10, 0, 0, 3}));  // the first "veth1"
  EXPECT_EQ(ranked.back(), (Ipv4Bytes{10, 0, 0, 30}));
}

TEST(BrowserUrl, LeavesOutPort80) {
  EXPECT_EQ(browser_url({192, 168, 1, 20}, 80, "abcde"), "http://192.168.1.20/abcde");
  EXPECT_EQ(browser_url({192, 168, 1, 20}, 8080, "abcde"), "http://192.168.1.20:8080/abcde");
}

TEST(LanUrls, NeverListsLoopbackOrLinkLocal) {
  for (const std::string& url : lan_urls(8080, "abcde")) {
    EXPECT_FALSE(url.starts_with("http://127.")) << url;
    EXPECT_FALSE(url.starts_with("http://169.254.")) << url;
    EXPECT_TRUE(url.ends_with(":8080/abcde")) << url;
  }
}

TEST(BindWebListener, TakesTheFirstPortThatBinds) {
  asio::io_context io;
  // Port 0 lets the system choose a free port. This listener must stay open to the end of the
  // test, since it is what keeps the port busy for both later attempts.
  auto busy = bind_web_listener(io.get_executor(), std::array<std::uint16_t, 1>{0});
  ASSERT_TRUE(busy.ok());
  const std::uint16_t taken = busy->local_endpoint().port();

  const std::array<std::uint16_t, 2> ports = {taken, 0};
  auto next = bind_web_listener(io.get_executor(), ports);
  ASSERT_TRUE(next.ok());
  EXPECT_NE(next->local_endpoint().port(), taken);

  // Every port busy: the error of the last one tried.
  auto none = bind_web_listener(io.get_executor(), std::array<std::uint16_t, 1>{taken});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), ErrorKind::AddrInUse);
}

}  // namespace
}  // namespace wf
