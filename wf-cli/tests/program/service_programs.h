// Real service programs for end-to-end tests: started on temporary data
// folders with discovery off, and driven through the service client as
// `wf` drives them.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/race.h"
#include "ipc/ipc_client.h"
#include "node/node_fixture.h"
#include "node/pairing_link.h"
#include "run_program.h"

namespace wf::testing {

inline RunningProgram start_service(const std::string& dir) {
  const std::vector<EnvChange> env = {{"WOBBLEFERN_DIR", dir}, {"WF_NO_DISCOVERY", "1"}};
  return start_program(WF_SERVICE_PROGRAM, {}, env);
}

// Connects once the service answers. A program started a moment ago gives
// no sign of being ready other than its socket answering, so this tries
// again every 20 ms, for at most a minute.
inline asio::awaitable<std::optional<IpcConnection>> connect_when_ready(RuntimeHandle rt,
                                                                        std::string dir) {
  using namespace std::chrono_literals;
  for (int attempt = 0; attempt < 3000; ++attempt) {
    auto connected = co_await ipc_connect(rt, dir, ClientRole::Cli);
    if (connected) co_return std::move(*connected);
    co_await sleep_for(20ms);
  }
  ADD_FAILURE() << "no service answered for " << dir;
  co_return std::nullopt;
}

inline asio::awaitable<Result<Reply>> call(const IpcClient& client, Request request) {
  return ipc_call(client, std::move(request));
}

// The next event from the service that `match` accepts; nothing when the
// connection ends or nothing comes within 30 s.
inline asio::awaitable<std::optional<Event>> next_event(
    QueueReceiver<BackendMsg>& messages, std::function<bool(const Event&)> match) {
  using namespace std::chrono_literals;
  const auto deadline = Clock::now() + 30s;
  for (;;) {
    auto got = co_await race(messages.recv(), deadline);
    if (!got.finished() || !got.value()) co_return std::nullopt;
    auto* event = std::get_if<BackendMsg::Event>(&got.value()->kind);
    if (event != nullptr && match(*event->event)) co_return std::move(*event->event);
  }
}

// Reads the queue to its end: true when the service closed the connection.
inline bool is_closed_at_end(QueueReceiver<BackendMsg>& messages, Runtime& rt) {
  for (;;) {
    std::optional<BackendMsg> msg = rt.block_on(messages.recv());
    if (!msg) return false;
    if (std::holds_alternative<BackendMsg::Closed>(msg->kind)) return true;
  }
}

inline bool lock_is_free(const std::string& dir) {
  const int fd = ::open((dir + "/wf.lock").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Adds `to`'s device to `from` through `to`'s pairing link, with 127.0.0.1
// as its one address (the only address a test may use). Gives the added
// device as `from` sees it.
inline asio::awaitable<std::optional<PeerInfo>> add_by_link(IpcConnection& from,
                                                            IpcConnection& to,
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
