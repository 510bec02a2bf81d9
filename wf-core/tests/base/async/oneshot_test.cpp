/*
 * Checks a channel that carries one value: the receiver gets it once, then nullopt, which is also
 * the answer when the sender goes away unsent, and send() returns false once the receiver is gone.
 * The last test repeats the answer and the drop against a receiver that is just starting to wait.
 */
#include "async/oneshot.h"

#include <string>

#include <gtest/gtest.h>

#include "async/race.h"
#include "async_test.h"

namespace wf {
namespace {

using std::chrono::seconds;

TEST(Oneshot, ReceiverGetsTheValueOnce) {
  auto rt = test::make_runtime();
  auto [tx, rx] = make_oneshot<std::string>();
  EXPECT_TRUE(std::move(tx).send("accept"));
  test::run(*rt, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await rx.recv(), std::optional<std::string>("accept"));
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  });
}

TEST(Oneshot, DroppedSenderIsAClosedAnswer) {
  auto rt = test::make_runtime();
  auto [tx, rx] = make_oneshot<bool>();
  { auto dropped = std::move(tx); }
  EXPECT_EQ(test::run(*rt, [&] { return rx.recv(); }), std::nullopt);
}

TEST(Oneshot, SendFailsWhenTheReceiverIsGone) {
  auto [tx, rx] = make_oneshot<int>();
  { auto dropped = std::move(rx); }
  EXPECT_FALSE(std::move(tx).send(1));
}

// The sender answers or goes away on another thread while the receiver
// starts waiting: the receiver gets exactly what happened.
TEST(Oneshot, AnswerOrDropRacesTheWait) {
  auto rt = test::make_runtime();
  auto answer = [](OneshotSender<int> tx, int i) -> asio::awaitable<void> {
    if (i % 2 == 0) std::move(tx).send(i);
    co_return;  // an odd round drops the sender unsent
  };
  for (int i = 0; i < test::kRaceRounds; ++i) {
    auto [tx, rx] = make_oneshot<int>();
    // The sender moves into the task, so in an odd round it dies with it; one kept alive here
    // would leave recv() waiting until the deadline.
    rt->handle().spawn(answer(std::move(tx), i));
    auto got = test::run(*rt, [&] { return race(rx.recv(), seconds(10)); });
    ASSERT_TRUE(got.finished()) << "round " << i << ": no answer";
    // The race's value is itself an optional: round 4 expects 4, round 5 nullopt.
    EXPECT_EQ(got.value(), i % 2 == 0 ? std::optional<int>(i) : std::nullopt);
  }
}

}  // namespace
}  // namespace wf
