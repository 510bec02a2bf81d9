// Helpers for tests that run real nodes on 127.0.0.1: a runtime, nodes in
// temporary data folders, and waits for events with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "async/race.h"
#include "async/runtime.h"
#include "node/dial.h"
#include "node/node.h"
#include "store/atomic_file.h"
#include "store/temp_dir.h"

// ASSERT_* for coroutines, which cannot use a plain return: record the
// failure and leave the coroutine.
#define CO_ASSERT_TRUE(cond)                                  \
  if (!(cond)) {                                              \
    ADD_FAILURE() << "expected true: " #cond;                 \
    co_return;                                                \
  }
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
#define CO_ASSERT_EQ(a, b)                                    \
  if (!((a) == (b))) {                                        \
    EXPECT_EQ(a, b);                                          \
    co_return;                                                \
  }
#define CO_ASSERT_NE(a, b)                                    \
  if ((a) == (b)) {                                           \
    EXPECT_NE(a, b);                                          \
    co_return;                                                \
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

// Starts a node in `dir`; fails the test when it does not start.
inline asio::awaitable<std::shared_ptr<Node>> start_test_node(RuntimeHandle rt,
                                                              const std::string& dir) {
  auto started = co_await start_node(rt, test_options(dir));
  EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().text());
  co_return started.ok() ? std::move(*started) : nullptr;
}

inline asio::ip::tcp::endpoint loopback(const Node& node) {
  return asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), node.tcp_port);
}

// The next event that matches, waiting at most `timeout`; nothing when none
// came in time.
inline asio::awaitable<std::optional<Event>> next_event(
    BroadcastReceiver<Event>& events, std::function<bool(const Event&)> match,
    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto got = co_await race(events.recv(), deadline);
    if (!got.finished()) co_return std::nullopt;
    auto& r = got.value();
    if (r.is_closed()) co_return std::nullopt;
    if (!r.has_value()) continue;  // a lag report
    if (match(r.value())) co_return std::move(r.value());
  }
}

template <class Kind>
std::function<bool(const Event&)> is_kind(std::function<bool(const Kind&)> match = nullptr) {
  return [match](const Event& e) {
    const Kind* k = std::get_if<Kind>(&e.kind);
    return k != nullptr && (!match || match(*k));
  };
}

// Polls `condition` until it holds or `timeout` passes.
inline asio::awaitable<bool> eventually(std::function<bool()> condition,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) co_return false;
    co_await sleep_for(std::chrono::milliseconds(10));
  }
  co_return true;
}

inline bool has_session(Node& node, const std::string& id) {
  return node.sessions.with([&](const auto& t) { return t.count(id) != 0; });
}

// A runtime for one test; runs the test body to its end on it.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(4);
    ASSERT_TRUE(rt.ok());
    runtime_ = std::move(*rt);
  }
  void TearDown() override { runtime_.reset(); }

  void run(std::function<asio::awaitable<void>(RuntimeHandle)> body) {
    runtime_->block_on(body(runtime_->handle()));
  }

  std::unique_ptr<Runtime> runtime_;
};

// Two nodes, "alpha" and "beta", on 127.0.0.1 in their own data folders.
class TwoNodes : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    write_config(dir_a_.path(), "alpha", free_port());
    write_config(dir_b_.path(), "beta", free_port());
  }

  asio::awaitable<void> start_both(RuntimeHandle rt) {
    a_ = co_await start_test_node(rt, dir_a_.path());
    b_ = co_await start_test_node(rt, dir_b_.path());
  }

  asio::awaitable<void> stop_both() {
    if (a_) co_await stop_node(a_);
    if (b_) co_await stop_node(b_);
  }

  // Alpha dials beta; both end with a session.
  asio::awaitable<bool> connect(std::shared_ptr<Node> from, std::shared_ptr<Node> to) {
    Status st = co_await connect_peer(loopback(*to), from, to->identity.device_id);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().full_text());
    const std::string from_id = from->identity.device_id;
    co_return co_await eventually([&] { return has_session(*to, from_id); }) &&
        has_session(*from, to->identity.device_id);
  }

  testing::TempDir dir_a_, dir_b_;
  std::shared_ptr<Node> a_, b_;
};

}  // namespace wf::testing_support
