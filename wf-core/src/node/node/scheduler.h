// Connection scheduling: keeping a chat session with every device that can
// be reached without any action of the user, and trying again when a dial
// fails or a session ends (after 2, 5, 15, 30, then every 60 s while the
// device stays discovered).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "node/node.h"

namespace wf {

// How long the device with the greater id waits for the other to dial.
inline constexpr std::chrono::seconds kTieBreakWait{3};

// The delay before reconnect number n (counting from 0).
std::chrono::seconds reconnect_delay(std::uint64_t attempt);

// The saved device has its blocked flag set.
bool is_blocked(Node& node, const std::string& id);

// Where to dial a device: its discovered address while it is still
// discovered and announced a port, else its saved host and port when the
// host is an IP address literal and the port is not 0.
std::optional<asio::ip::tcp::endpoint> peer_address(Node& node, const std::string& id,
                                                    Clock::time_point now = Clock::now());

// Starts a dial of the device unless it has a session, is being dialled,
// is blocked or has no address. On a listening node the device whose id
// sorts second lets the other dial first and dials itself only if no
// session came within 3 s.
void start_connect(const std::shared_ptr<Node>& node, const std::string& id);

// Arms the next reconnect of a device that is still discovered, unless the
// node is stopping, and counts it. Gives the delay it armed, or nothing.
std::optional<std::chrono::seconds> schedule_reconnect(const std::shared_ptr<Node>& node,
                                                       const std::string& id);

}  // namespace wf
