#include "async/blocking_pool.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "async/notify.h"
#include "async_test.h"

namespace wf {
namespace {

bool on_task_strand(const asio::any_io_executor& ex) {
  auto* strand = ex.target<asio::strand<asio::any_io_executor>>();
  return strand != nullptr && strand->running_in_this_thread();
}

// The job runs off the runtime's workers and the task resumes on its own
// strand, on a worker.
TEST(BlockingPool, RunsOffTheWorkersAndResumesOnTheTask) {
  auto rt = test::make_runtime();
  auto workers = rt->handle().executor();
  auto job = [workers]() -> asio::awaitable<void> {
    auto self = co_await asio::this_coro::executor;
    EXPECT_TRUE(on_task_strand(self));
    int v = co_await run_blocking([&] {
      EXPECT_FALSE(workers.running_in_this_thread());
      EXPECT_FALSE(on_task_strand(self));
      return 6 * 7;
    });
    EXPECT_EQ(v, 42);
    EXPECT_TRUE(workers.running_in_this_thread());
    EXPECT_TRUE(on_task_strand(self));
  };
  auto task = rt->handle().spawn(job());
  EXPECT_TRUE(test::run(*rt, [&] { return task.join(); }));
}

TEST(BlockingPool, RethrowsWhatTheJobThrew) {
  auto rt = test::make_runtime();
  auto failing = [] { throw std::runtime_error("disk on fire"); };
  EXPECT_THROW(test::run(*rt, [&] { return run_blocking(failing); }), std::runtime_error);
}

// More jobs than pool threads, from many tasks at once.
TEST(BlockingPool, ServesManyTasksAtOnce) {
  auto rt = test::make_runtime();
  auto task = [](int id) -> asio::awaitable<int> {
    int sum = 0;
    for (int i = 0; i < 20; ++i) sum += co_await run_blocking([=] { return id + i; });
    co_return sum;
  };
  test::run(*rt, [&]() -> asio::awaitable<void> {
    std::vector<TaskHandle<int>> tasks;
    for (int id = 0; id < 30; ++id) tasks.push_back(rt->handle().spawn(task(id)));
    for (int id = 0; id < 30; ++id) EXPECT_EQ(co_await tasks[id].join(), 20 * id + 190);
  });
}

// The wait for a job cannot be cut short: an abort takes effect once the job
// has finished, so the job may use the task's locals.
TEST(BlockingPool, AbortWaitsForTheJob) {
  auto rt = test::make_runtime();
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> started{false};
  auto job = [](std::shared_future<void> gate_open,
                std::atomic<bool>* job_started) -> asio::awaitable<bool> {
    bool done = false;
    co_await run_blocking([&] {
      *job_started = true;
      gate_open.wait();
      done = true;
    });
    Notify never;
    co_await never.wait();
    co_return done;
  };
  auto task = rt->handle().spawn(job(open, &started));
  while (!started) {
  }
  task.abort();
  gate.set_value();
  EXPECT_EQ(test::run(*rt, [&] { return task.join(); }), std::nullopt);
}

// A job started with start_blocking is waited for unless a token fires:
// its result when it returns, nothing at once when the token fires or the
// waiting task is aborted while it has not returned. A job left behind so
// runs to its end on its own, and while it runs the pool counts it.
TEST(BlockingPool, ATokenOrAnAbortEndsTheWaitForAJobThatHasNotReturned) {
  enum class End { Returns, Cancelled, Aborted };
  for (const End end : {End::Returns, End::Cancelled, End::Aborted}) {
    // Made first, so that it goes last, after everything of its tasks.
    std::unique_ptr<Runtime> rt = test::make_runtime();
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> open = gate->get_future().share();
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    CancellationToken token;
    auto waiting = [&]() -> asio::awaitable<std::optional<int>> {
      // A named job: g++ 12 destroys a temporary inside a co_await
      // expression twice.
      auto job = [open, started, finished] {
        *started = true;
        open.wait();
        *finished = true;
        return 42;
      };
      OneshotReceiver<int> running = co_await start_blocking(std::move(job));
      co_return co_await wait_unless(running, token);
    };
    TaskHandle<std::optional<int>> task = rt->handle().spawn(waiting());
    while (!*started) {
    }
    EXPECT_EQ(rt->blocking_jobs_running(), 1u);
    if (end == End::Returns) gate->set_value();
    if (end == End::Cancelled) token.cancel();
    if (end == End::Aborted) task.abort();
    std::optional<std::optional<int>> got = test::run(*rt, [&] { return task.join(); });
    switch (end) {
      case End::Returns: EXPECT_EQ(got, std::optional<std::optional<int>>(42)); break;
      case End::Cancelled:
        EXPECT_EQ(got, std::optional<std::optional<int>>(std::optional<int>()));
        break;
      case End::Aborted: EXPECT_EQ(got, std::nullopt); break;
    }
    if (end != End::Returns) {
      // The task ended while its job still waits at the gate.
      EXPECT_FALSE(*finished);
      EXPECT_EQ(rt->blocking_jobs_running(), 1u);
      gate->set_value();
    }
    while (!*finished) {
    }
  }
}

}  // namespace
}  // namespace wf
