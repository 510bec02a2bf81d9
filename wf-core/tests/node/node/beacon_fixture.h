// Helpers for tests that run nodes with beacons on 127.0.0.1 only: each
// node's bursts go to configured targets on the loopback address, never to
// a broadcast address.
#pragma once

#include <asio/ip/udp.hpp>

#include "node/node_fixture.h"

namespace wf::testing_support {

// A UDP port that was free a moment ago.
inline std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

// A data folder for a node on beacon port `udp_port` whose beacons go to
// 127.0.0.1 at `target_port` (and to one target that is no address).
inline void write_beacon_config(const std::string& dir, const std::string& name,
                                std::uint16_t udp_port, std::uint16_t target_port) {
  const std::string text = "{\"display_name\":\"" + name + "\",\"technical_name\":\"" + name +
                           "\",\"tcp_port\":" + std::to_string(free_port()) +
                           ",\"udp_port\":" + std::to_string(udp_port) +
                           ",\"beacon_targets\":[\"127.0.0.1:" + std::to_string(target_port) +
                           "\",\"not-an-address\"]}";
  ASSERT_TRUE(write_file_atomically(dir + "/config.json", text).ok());
}

// Beacons on, without broadcast; no DNS-SD.
inline NodeOptions beacon_options(const std::string& dir) {
  NodeOptions o = test_options(dir);
  o.beacons = true;
  return o;
}

inline bool is_discovered(Node& node, const std::string& id) {
  return node.devices.discovered(id).has_value();
}

}  // namespace wf::testing_support
