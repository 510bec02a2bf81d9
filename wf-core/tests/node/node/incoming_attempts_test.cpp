#include "node/incoming_attempts.h"

#include <gtest/gtest.h>

#include <string>

#include "async/async_test.h"

namespace wf {
namespace {

// Runs every handler of the one-worker runtime queued now, and those they
// queue in turn: a task that could go on has gone on by then.
void settle(Runtime& rt) {
  for (int i = 0; i < 64; ++i) rt.block_on([]() -> asio::awaitable<void> { co_return; }());
}

// Each new attempt of a transfer stops the earlier ones still listed, each
// once, and waits until every one of them has left, in whatever order they
// leave. Another transfer's attempts take no part.
TEST(IncomingAttempts, ANewAttemptStopsTheEarlierOnesAndWaitsForEveryOne) {
  IncomingAttempts attempts;
  const TransferKey key = TransferKey::incoming("sender", "t");
  const TransferKey other = TransferKey::incoming("other", "t");
  int stops[3] = {0, 0, 0};
  IncomingAttempts::Turn first = attempts.take(key, [&] { ++stops[0]; });
  IncomingAttempts::Turn elsewhere = attempts.take(other, [] { ADD_FAILURE() << "stopped"; });
  IncomingAttempts::Turn second = attempts.take(key, [&] { ++stops[1]; });
  IncomingAttempts::Turn third = attempts.take(key, [&] { ++stops[2]; });
  EXPECT_EQ(stops[0], 1);
  EXPECT_EQ(stops[1], 1);
  EXPECT_EQ(stops[2], 0);
  EXPECT_EQ(attempts.listed(key), 3u);
  EXPECT_EQ(attempts.listed(other), 1u);

  std::unique_ptr<Runtime> rt = test::make_runtime(1);
  TaskHandle<void> waiting = rt->handle().spawn(third.earlier_ended());
  settle(*rt);
  EXPECT_FALSE(waiting.is_finished());
  second.leave();
  elsewhere.leave();
  settle(*rt);
  EXPECT_FALSE(waiting.is_finished()) << "the third attempt went on while the first was at work";
  IncomingAttempts::Turn moved = std::move(first);
  moved = IncomingAttempts::Turn();
  (void)rt->block_on(waiting.join());
  EXPECT_TRUE(waiting.is_finished());
  EXPECT_EQ(attempts.listed(key), 1u);
  third.leave();
  EXPECT_EQ(attempts.listed(key), 0u);
  // A later attempt of a transfer none of whose attempts is listed goes on
  // at once.
  IncomingAttempts::Turn alone = attempts.take(key, [] {});
  rt->block_on(alone.earlier_ended());
}

}  // namespace
}  // namespace wf
