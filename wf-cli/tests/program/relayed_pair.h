// Two devices for end-to-end tests of what a sender meets on the way: the
// receiver "beta" runs its service program inside a network namespace of
// its own, and the sender "alpha", in the test's own namespace, reaches it
// only through a MessageRelay on 127.0.0.1 at beta's port (the port beta
// also announces, so alpha's transfers take the same way). Both accept files
// without asking. Beta reaches alpha only where the test asks for it
// (Dialling::Both): a relay back listens at the address from which beta
// sees alpha's connections come, and beta has that address in its
// settings, so that each side dials the other whenever it starts. The test
// is skipped where namespaces cannot be made (not root).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/two_devices.h"
#include "message_relay.h"
#include "netns.h"
#include "service_client.h"
#include "service_programs.h"

namespace wf::testing {

class RelayedPair : public ::testing::Test {
 protected:
  enum class Dialling { AlphaOnly, Both };
  explicit RelayedPair(Dialling dialling = Dialling::AlphaOnly) : dialling_(dialling) {}

  void SetUp() override {
    std::string why_not;
    std::optional<NetnsPair> made = NetnsPair::create(why_not);
    if (!made) GTEST_SKIP() << "no network namespaces here: " << why_not;
    pair_.emplace(std::move(*made));
    std::vector<std::string> beta_dials;
    if (dialling_ == Dialling::Both) {
      // The relay dials beta from the first namespace: beta sees alpha
      // there, and dials it there.
      back_ = MessageRelay::start_back(pair_->name(0), NetnsPair::kAddresses[0], alpha_.port,
                                       alpha_.port, why_not);
      ASSERT_TRUE(back_) << why_not;
      beta_dials.push_back(std::string(NetnsPair::kAddresses[0]) + ":" +
                           std::to_string(alpha_.port));
    }
    beta_.prepare(accepting_device("beta"), beta_dials);
    alpha_.prepare(accepting_device("alpha"), {"127.0.0.1:" + std::to_string(beta_.port)});
    relay_ = MessageRelay::start(pair_->name(0), beta_.port, NetnsPair::kAddresses[1], beta_.port,
                                 why_not);
    ASSERT_TRUE(relay_) << why_not;
    auto rt = Runtime::create(4);
    ASSERT_TRUE(rt.ok());
    runtime_ = std::move(*rt);
  }

  // Starts beta's service program in its namespace, after the shell
  // commands `before` when given (they run in beta's mount namespace: a
  // tmpfs mounted there is beta's alone).
  void start_beta(const std::string& before = "") {
    std::string script = before.empty() ? std::string() : before + " && ";
    script += "exec '";
    script += WF_SERVICE_PROGRAM;
    script += "'";
    beta_.service.emplace(pair_->start(1, "/bin/sh", {"-c", script}, beta_.env()));
    ASSERT_TRUE(beta_.service->started());
  }

  // Starts alpha's service program.
  virtual void start_alpha() { alpha_.start_service(); }

  // Once beta answers, starts alpha and connects to it; both connections,
  // once alpha sees beta online.
  asio::awaitable<bool> connect_both(std::optional<IpcConnection>& a,
                                     std::optional<IpcConnection>& b) {
    RuntimeHandle rt = runtime_->handle();
    // Beta listens before alpha first dials it.
    b = co_await connect_when_ready(rt, beta_.dir.path());
    if (!b) co_return false;
    start_alpha();
    if (!alpha_.service->started()) co_return false;
    a = co_await connect_when_ready(rt, alpha_.dir.path());
    co_return a&& co_await sees_online(a->client, beta_.id);
  }

  // Asks alpha's service to send `path` to beta; the transfer id, or empty.
  static asio::awaitable<std::string> send_to_beta(IpcConnection& a, std::string beta_id,
                                                   std::string path) {
    std::vector<std::string> paths(1, std::move(path));
    Request send = Request::SendFiles{std::move(beta_id), std::move(paths)};
    auto reply = co_await call(a.client, std::move(send));
    const auto* started = testing_support::reply_as<Reply::Transfer>(reply);
    EXPECT_TRUE(started != nullptr) << testing_support::error_of(reply);
    co_return started ? started->tid : std::string();
  }

  const Dialling dialling_;
  std::optional<NetnsPair> pair_;
  std::unique_ptr<MessageRelay> relay_;
  std::unique_ptr<MessageRelay> back_;  // beta to alpha, with Dialling::Both
  std::unique_ptr<Runtime> runtime_;
  TestDevice alpha_, beta_;
  TempDir source_;
};

}  // namespace wf::testing
