// Real service programs for end-to-end tests: started on temporary data
// folders with discovery off, and paired through their links.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipc/ipc_client.h"
#include "node/node_fixture.h"
#include "node/pairing_link.h"
#include "run_program.h"
#include "service_client.h"

namespace wf::testing {

inline RunningProgram start_service(const std::string& dir) {
  const std::vector<EnvChange> env = {{"WOBBLEFERN_DIR", dir}, {"WF_NO_DISCOVERY", "1"}};
  return start_program(WF_SERVICE_PROGRAM, {}, env);
}

// Adds `to`'s device to `from` through `to`'s pairing link, with 127.0.0.1
// as its one address (the only address a test may use). Gives the added
// device as `from` sees it.
inline asio::awaitable<std::optional<PeerInfo>> add_by_link(IpcConnection& from, IpcConnection& to,
                                                            std::string name) {
  // Requests are named locals: g++ 12 miscompiles a braced temporary
  // inside a co_await expression.
  Request connect_link = Request::ConnectLink{};
  auto link_reply = co_await call(to.client, std::move(connect_link));
  const auto* link = testing_support::reply_as<Reply::Link>(link_reply);
  if (link == nullptr) {
    ADD_FAILURE() << "connect_link failed";
    co_return std::nullopt;
  }
  auto target = parse_pairing_link(link->link);
  EXPECT_TRUE(target.ok());
  if (!target) co_return std::nullopt;
  EXPECT_EQ(target->id, to.snapshot.device_id);
  EXPECT_EQ(target->port, to.snapshot.tcp_port);
  Request add = Request::AddFromLink{"wobblefern://add?id=" + target->id + "&p=" +
                                     std::to_string(target->port) + "&h=127.0.0.1&n=" + name};
  auto added = co_await call(from.client, add);
  const auto* peer = testing_support::reply_as<Reply::Peer>(added);
  if (peer == nullptr) {
    ADD_FAILURE() << testing_support::error_of(added);
    co_return std::nullopt;
  }
  co_return peer->peer;
}

}  // namespace wf::testing
