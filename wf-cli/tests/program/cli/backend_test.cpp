#include "cli/backend.h"

#include <gtest/gtest.h>

#include <optional>

#include "async/runtime.h"
#include "scoped_env.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

std::string log_text(const BackendMsg& msg) {
  if (const auto* missed = std::get_if<BackendMsg::Missed>(&msg.kind)) {
    return "(missed " + std::to_string(missed->count) + ")";
  }
  const auto* event = std::get_if<BackendMsg::Event>(&msg.kind);
  if (event == nullptr) return "(not an event)";
  const auto* log = std::get_if<Event::Log>(&event->event->kind);
  return log == nullptr ? "(not a log)" : log->message;
}

// A front end that falls behind loses the oldest events, is told how many
// in their place, and goes on with those still held; the queue ends with
// the broadcast.
TEST(ForwardEvents, TellsWhatWasMissedInItsPlaceAndEndsWithTheBroadcast) {
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime.ok());
  auto events = std::make_unique<Broadcast<SharedEvent>>(4);
  EventReceiver receiver = events->subscribe();
  for (int i = 0; i < 6; ++i) events->send(SharedEvent(Event::Log{"event " + std::to_string(i)}));
  auto [sender, queue] = make_queue<BackendMsg>();
  (*runtime)->handle().spawn(forward_events(std::move(receiver), std::move(sender)));
  events.reset();

  std::vector<std::string> got;
  (*runtime)->block_on([&]() -> asio::awaitable<void> {
    while (auto msg = co_await queue.recv()) got.push_back(log_text(*msg));
  }());
  EXPECT_EQ(got,
            (std::vector<std::string>{"(missed 2)", "event 2", "event 3", "event 4", "event 5"}));
}

// Without a service and without leave to start a node, nothing is started:
// the data folder stays untouched.
TEST(ConnectBackend, NeedsTheServiceWhenNoNodeMayStart) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.set("WOBBLEFERN_DIR", dir.path());
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime.ok());
  auto connected = (*runtime)->block_on(connect_backend(false));
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().full_text(), kServiceNeeded);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace wf
