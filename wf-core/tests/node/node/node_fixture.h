// Helpers for tests that run real nodes on 127.0.0.1: a runtime, nodes in
// temporary data folders, and waits for events with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "async/guarded.h"
#include "async/queue.h"
#include "async/race.h"
#include "async/runtime.h"
#include "ipc/reply.h"
#include "node/node.h"
#include "node/session.h"
#include "store/atomic_file.h"
#include "store/ids_and_text.h"
#include "store/temp_dir.h"
#include "wait_until.h"

// ASSERT_* for coroutines, which cannot use a plain return: record the
// failure and leave the coroutine.
#define CO_ASSERT_TRUE(cond)                  \
  if (!(cond)) {                              \
    ADD_FAILURE() << "expected true: " #cond; \
    co_return;                                \
  }
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
#define CO_ASSERT_EQ(a, b) \
  if (!((a) == (b))) {     \
    EXPECT_EQ(a, b);       \
    co_return;             \
  }
#define CO_ASSERT_NE(a, b) \
  if ((a) == (b)) {        \
    EXPECT_NE(a, b);       \
    co_return;             \
  }

namespace wf::testing_support {

// A TCP port that was free a moment ago (the kernel's next ephemeral port).
inline std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// A data folder whose config.json names the device and its port.
inline void write_config(const std::string& dir, const std::string& name, std::uint16_t port) {
  const std::string text = "{\"display_name\":\"" + name + "\",\"technical_name\":\"" + name +
                           "\",\"tcp_port\":" + std::to_string(port) + "}";
  ASSERT_TRUE(write_file_atomically(dir + "/config.json", text).ok());
}

inline NodeOptions test_options(const std::string& dir) {
  NodeOptions o;
  o.data_dir = dir;
  o.beacons = o.broadcast = o.mdns = false;
  return o;
}

// Changes a test's node options before its start.
using OptionsChange = std::function<void(NodeOptions&)>;

// Starts a node in `dir`; fails the test when it does not start.
inline asio::awaitable<std::shared_ptr<Node>> start_test_node(RuntimeHandle rt,
                                                              const std::string& dir,
                                                              OptionsChange change = {}) {
  NodeOptions options = test_options(dir);
  if (change) change(options);
  auto started = co_await start_node(rt, std::move(options));
  EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().text());
  co_return started.ok() ? std::move(*started) : nullptr;
}

inline asio::ip::tcp::endpoint loopback(const Node& node) {
  return asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), node.tcp_port);
}

// The next event that matches, waiting at most `timeout`; nothing when none
// came in time.
inline asio::awaitable<std::optional<Event>> next_event(
    EventReceiver& events, std::function<bool(const Event&)> match,
    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto got = co_await race(events.recv(), deadline);
    if (!got.finished()) co_return std::nullopt;
    auto& r = got.value();
    if (r.is_closed()) co_return std::nullopt;
    if (!r.has_value()) continue;  // a lag report
    if (match(*r.value())) co_return *r.value();
  }
}

template <class Kind>
std::function<bool(const Event&)> is_kind(std::function<bool(const Kind&)> match = nullptr) {
  return [match](const Event& e) {
    const Kind* k = std::get_if<Kind>(&e.kind);
    return k != nullptr && (!match || match(*k));
  };
}

// The reply as `Kind`; nullptr for an error or a reply of another kind.
template <class Kind>
const Kind* reply_as(const Result<Reply>& r) {
  return r.ok() ? std::get_if<Kind>(&r->kind) : nullptr;
}

// The error's text, or which reply came instead.
inline std::string error_of(const Result<Reply>& r) {
  return r.ok() ? "(answered " + std::string(reply_tag(*r)) + ")" : r.error().full_text();
}

using testing::kPatience;
using testing::wait_until;

// A well-formed device id made from `n` (different n, different ids).
inline std::string test_device_id(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(n);
  return base32_id(bytes);
}

// A well-formed device id for each n (different n, different ids; not one
// of test_device_id's), for tests that need hundreds of devices.
inline std::string numbered_device_id(std::uint32_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = static_cast<std::uint8_t>(n);
  bytes[1] = static_cast<std::uint8_t>(n >> 8);
  bytes[2] = static_cast<std::uint8_t>(n >> 16);
  bytes[15] = 0x5a;
  return base32_id(bytes);
}

// A device id that sorts after every id a node can have, so that a node
// always dials it at once.
inline std::string last_device_id() { return std::string(25, 'z') + "y"; }

// A saved device named `name`, last met at `host`:`port`.
inline SeenPeer saved_device(std::string name, std::string host = "", std::uint16_t port = 0) {
  SeenPeer p;
  p.name = std::move(name);
  p.host = std::move(host);
  p.port = port;
  return p;
}

inline void save_device(Node& node, const std::string& id, SeenPeer peer) {
  node.state.with([&](Settings& s) { s.state.peers_seen[id] = std::move(peer); });
}

// Registers a session of `id` without a connection: the test reads what
// the node queues for the device from the returned receiver.
inline QueueReceiver<Frame> fake_session(Node& node, const std::string& id) {
  auto [sender, receiver] = make_queue<Frame>();
  node.devices.drop_session(id);
  node.devices.open_session(
      id, Session{id, sender, node.devices.next_serial(), std::make_shared<ConnectionTasks>()});
  return std::move(receiver);
}

// The next frame queued on a fake session; nothing once the queue has ended
// or none came in time.
inline asio::awaitable<std::optional<Frame>> next_frame(
    QueueReceiver<Frame>& frames, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto got = co_await race(frames.recv(), timeout);
  if (!got.finished()) co_return std::nullopt;
  co_return std::move(got.value());
}

// A stand-in for a node's schedule waits (NodeOptions::schedule_wait): it
// notes each delay asked for, and each wait lasts until the test lets it
// end (or its task is cancelled), so that a test sees what a node does
// before and after a wait of seconds without living through it.
class HeldWaits {
 public:
  std::function<asio::awaitable<void>(Clock::duration)> stand_in() const {
    return [state = state_](Clock::duration delay) { return held(state, delay); };
  }

  // The delays asked for so far, in order.
  std::vector<Clock::duration> asked() const {
    return state_->with([](const State& s) { return s.asked; });
  }

  // Ends the oldest wait not yet ended (or the next one asked for).
  void end_one() {
    state_->with([](State& s) { ++s.ended; });
  }

 private:
  struct State {
    std::vector<Clock::duration> asked;
    std::size_t ended = 0;
  };

  static asio::awaitable<void> held(std::shared_ptr<Guarded<State>> state, Clock::duration delay) {
    const std::size_t index = state->with([&](State& s) {
      s.asked.push_back(delay);
      return s.asked.size() - 1;
    });
    while (state->with([&](const State& s) { return s.ended <= index; })) {
      co_await sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::shared_ptr<Guarded<State>> state_ = std::make_shared<Guarded<State>>();
};

// A runtime for one test; runs the test body to its end on it.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(workers_);
    ASSERT_TRUE(rt.ok());
    runtime_ = std::move(*rt);
  }
  void TearDown() override { runtime_.reset(); }

  void run(std::function<asio::awaitable<void>(RuntimeHandle)> body) {
    runtime_->block_on(body(runtime_->handle()));
  }

  // The runtime's worker threads. A test that needs the order in which one
  // thread runs the tasks (as in the service program, kNodeWorkers) sets 1
  // before SetUp.
  unsigned workers_ = 4;
  std::unique_ptr<Runtime> runtime_;
};

// One node in a temporary data folder, listening on a free port, with its
// events recorded from the start.
class OneNode : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    write_config(dir_.path(), "here", free_port());
  }

  asio::awaitable<void> start(RuntimeHandle rt, NodeOptions options) {
    auto started = co_await start_node(rt, std::move(options));
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().text());
    if (!started.ok()) co_return;
    node_ = std::move(*started);
    events_.emplace(node_->subscribe());
  }
  asio::awaitable<void> start(RuntimeHandle rt) { co_await start(rt, test_options(dir_.path())); }
  asio::awaitable<void> stop() {
    if (node_) co_await stop_node(node_);
  }

  testing::TempDir dir_;
  std::shared_ptr<Node> node_;
  std::optional<EventReceiver> events_;
};

// Two nodes on 127.0.0.1, "alpha" and "beta", each in its own data folder.
class NodePair : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    write_config(alpha_dir_.path(), "alpha", free_port());
    write_config(beta_dir_.path(), "beta", free_port());
  }

  // Beta first, so that alpha finds it listening.
  asio::awaitable<bool> start_both(RuntimeHandle rt, OptionsChange change = {}) {
    beta_ = co_await start_test_node(rt, beta_dir_.path(), change);
    alpha_ = co_await start_test_node(rt, alpha_dir_.path(), change);
    co_return alpha_&& beta_;
  }

  asio::awaitable<void> stop_both() {
    if (alpha_) co_await stop_node(alpha_);
    if (beta_) co_await stop_node(beta_);
  }

  // The node whose device id sorts first, and the other one.
  const std::shared_ptr<Node>& first() const {
    return alpha_->identity.device_id < beta_->identity.device_id ? alpha_ : beta_;
  }
  const std::shared_ptr<Node>& second() const { return first() == alpha_ ? beta_ : alpha_; }

  testing::TempDir alpha_dir_, beta_dir_;
  std::shared_ptr<Node> alpha_, beta_;
};

}  // namespace wf::testing_support
