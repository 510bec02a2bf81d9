/*
 * Checks that cancelling a token reaches that token and its descendants but not its parent or
 * sibling, that copies act as one token, and that a wait ends however it crosses the cancel. The
 * first three tests read the state right after cancel() and need no runtime. The last runs waits
 * as tasks under race(), so a lost wake-up fails after ten seconds instead of hanging.
 */
#include "async/cancellation_token.h"

#include <gtest/gtest.h>

#include "async/race.h"
#include "async_test.h"

namespace wf {
namespace {

using std::chrono::seconds;

// root -> mid -> leaf, and root -> sibling.
TEST(CancellationToken, CancellingANodeCancelsItsSubtreeOnly) {
  struct Case {
    const char* cancel;
    bool root, mid, leaf, sibling;
  };
  const Case cases[] = {
      {"root", true, true, true, true},
      {"mid", false, true, true, false},
      {"leaf", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cancel);
    CancellationToken root;
    CancellationToken mid = root.child();
    CancellationToken leaf = mid.child();
    CancellationToken sibling = root.child();
    // A std::string, because == between c.cancel and a literal would compare addresses, not text.
    const std::string which = c.cancel;
    (which == "root" ? root : which == "mid" ? mid : leaf).cancel();
    EXPECT_EQ(root.is_cancelled(), c.root);
    EXPECT_EQ(mid.is_cancelled(), c.mid);
    EXPECT_EQ(leaf.is_cancelled(), c.leaf);
    EXPECT_EQ(sibling.is_cancelled(), c.sibling);
  }
}

TEST(CancellationToken, ChildOfACancelledTokenIsBornCancelled) {
  CancellationToken root;
  root.cancel();
  EXPECT_TRUE(root.child().child().is_cancelled());
}

TEST(CancellationToken, CopiesShareOneSignal) {
  CancellationToken a;
  CancellationToken b = a;
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
}

TEST(CancellationToken, WaitEndsWhetherCancelledBeforeOrWhileWaiting) {
  auto rt = test::make_runtime();
  CancellationToken before;
  before.cancel();
  // No cancel() follows, so the wait has to notice the state already set, or the deadline wins.
  auto ended = test::run(*rt, [&] { return race(before.wait(), seconds(10)); });
  EXPECT_TRUE(ended.finished());

  // Cancel from another task at every point of the waiter's start, and
  // through a parent so that the cascade is raced too.
  auto cancel = [](CancellationToken t) -> asio::awaitable<void> {
    t.cancel();
    co_return;
  };
  for (int i = 0; i < test::kRaceRounds; ++i) {
    CancellationToken parent;
    CancellationToken child = parent.child();
    auto waiter = rt->handle().spawn(child.wait());
    // Nothing joins this task, so it may outlive the round: it holds its own copy of the token.
    rt->handle().spawn(cancel(parent));
    auto joined = test::run(*rt, [&] { return race(waiter.join(), seconds(10)); });
    ASSERT_TRUE(joined.finished()) << "round " << i << ": the wake-up was lost";
  }
}

}  // namespace
}  // namespace wf
