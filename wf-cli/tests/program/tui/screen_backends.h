// Screen states on a real node or on a stand-in service, for tests of the
// handlers that talk to the node: the node shows what really happens, the
// stand-in shows each request exactly and answers whatever the test needs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cli/backend.h"
#include "cli/fake_service.h"
#include "node/node_fixture.h"
#include "scoped_env.h"
#include "tui/state.h"

namespace wf::tui::testing {

// A node in a temporary data folder, with a screen state on it.
class ScreenOnNode : public testing_support::OneNode {
 protected:
  void on_screen(std::function<asio::awaitable<void>(TuiState&)> body) {
    run([&](RuntimeHandle rt) -> asio::awaitable<void> {
      co_await start(rt);
      CO_ASSERT_TRUE(node_ != nullptr);
      TuiState state;
      state.backend = Backend{Backend::Local{node_}};
      co_await body(state);
      co_await stop();
    });
  }
};

// A stand-in service that the screen state is connected to: a handler runs
// on the runtime while the test thread reads its requests and answers.
class ScreenOnService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt.ok());
    runtime_ = std::move(*rt);
    env_.set("WOBBLEFERN_DIR", service_.data_dir());
    auto connecting = runtime_->handle().spawn(connect_backend(false));
    service_.accept();
    service_.answer_hello(Snapshot{});
    auto open = runtime_->block_on(connecting.join());
    ASSERT_TRUE(open && open->ok());
    state_.backend = std::move((*open)->backend);
    messages_.emplace(std::move((*open)->messages));
  }

  // Starts `handler` on the state; finish() waits for its end.
  void start(std::function<asio::awaitable<void>(TuiState&)> handler) {
    handler_ = std::move(handler);
    task_.emplace(runtime_->handle().spawn(handler_(state_)));
  }
  void finish() { runtime_->block_on(task_->join()); }

  std::unique_ptr<Runtime> runtime_;
  wf::testing::ScopedEnv env_;
  wf::testing::FakeService service_;
  TuiState state_;
  std::optional<QueueReceiver<BackendMsg>> messages_;
  std::function<asio::awaitable<void>(TuiState&)> handler_;
  std::optional<TaskHandle<void>> task_;
};

}  // namespace wf::tui::testing
