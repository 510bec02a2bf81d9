#include "async/blocking_pool.h"

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "async/notify.h"
#include "async_test.h"
#include "wait_until.h"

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
  if (!testing::block_until([&] { return started.load(); })) {
    gate.set_value();  // a job that starts after all holds no thread
    FAIL() << "the job never started";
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
      BlockingJob<int> running = co_await start_blocking(std::move(job));
      co_return co_await wait_unless(running, token);
    };
    TaskHandle<std::optional<int>> task = rt->handle().spawn(waiting());
    if (!testing::block_until([&] { return started->load(); })) {
      gate->set_value();  // a job that starts after all holds no thread
      FAIL() << "the job never started";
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
    EXPECT_TRUE(testing::block_until([&] { return finished->load(); }))
        << "the job left behind never returned";
  }
}

// The threads of this process, as the system counts them (0 where it
// cannot tell).
std::size_t process_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

// A job that waits at a gate until the test opens it, then counts itself.
struct GatedJobs {
  std::shared_ptr<std::promise<void>> gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  std::shared_ptr<std::atomic<int>> returned = std::make_shared<std::atomic<int>>(0);

  auto job() const {
    return [open = open, returned = returned] {
      open.wait();
      ++*returned;
      return 0;
    };
  }
};

asio::awaitable<std::optional<int>> wait_for_job(BlockingJob<int> job) {
  co_return co_await wait_unless(job, CancellationToken());
}

asio::awaitable<bool> meet(std::atomic<int>* arrived) {
  co_return co_await run_blocking([arrived] {
    ++*arrived;
    return testing::block_until([arrived] { return arrived->load() == 2; });
  });
}

// Jobs left behind that never return (until the test ends), more of them
// than the pool has threads, left behind each way there is: every one of
// them runs, on a thread of its own, and the pool still runs as many other
// jobs at once as it has threads. The threads added for them end once
// their jobs have returned.
TEST(BlockingPool, JobsLeftBehindTakeNoThreadFromTheOthers) {
  enum class Leave { TokenFires, JobDropped, WaiterAborted };
  const Leave leaves[] = {Leave::TokenFires, Leave::JobDropped, Leave::WaiterAborted,
                          Leave::TokenFires, Leave::JobDropped, Leave::WaiterAborted};
  constexpr int kLeft = 6;
  auto rt = test::make_runtime();  // two threads in the pool
  const std::size_t threads_before = process_threads();
  GatedJobs stuck;
  test::run(*rt, [&]() -> asio::awaitable<void> {
    CancellationToken token;
    token.cancel();
    for (const Leave leave : leaves) {
      auto job = stuck.job();
      BlockingJob<int> started = co_await start_blocking(std::move(job));
      switch (leave) {
        case Leave::TokenFires:
          EXPECT_EQ(co_await wait_unless(started, token), std::nullopt);
          break;
        case Leave::JobDropped: break;
        case Leave::WaiterAborted: {
          TaskHandle<std::optional<int>> waiting =
              rt->handle().spawn(wait_for_job(std::move(started)));
          waiting.abort();
          EXPECT_EQ(co_await waiting.join(), std::nullopt);
          break;
        }
      }
    }
  });
  EXPECT_TRUE(testing::block_until([&] { return rt->blocking_jobs_running() == kLeft; }))
      << "jobs left behind running: " << rt->blocking_jobs_running();

  // Two jobs that each wait for the other to start: both threads of the
  // pool serve them at once.
  std::atomic<int> arrived{0};
  TaskHandle<bool> first = rt->handle().spawn(meet(&arrived));
  TaskHandle<bool> second = rt->handle().spawn(meet(&arrived));
  test::run(*rt, [&]() -> asio::awaitable<void> {
    Raced<std::optional<bool>> met = co_await race(first.join(), Clock::now() + testing::kPatience);
    EXPECT_TRUE(met.finished() && met.value() == std::optional<bool>(true));
  });

  stuck.gate->set_value();
  EXPECT_EQ(test::run(*rt, [&] { return second.join(); }), std::optional<bool>(true));
  EXPECT_TRUE(testing::block_until([&] { return rt->blocking_jobs_running() == 0; }));
  EXPECT_EQ(stuck.returned->load(), kLeft);
  if (threads_before > 0) {
    EXPECT_TRUE(testing::block_until([&] { return process_threads() == threads_before; }))
        << process_threads() << " threads, " << threads_before << " before";
  }
}

// Once the tasks have ended, the end of the runtime does not wait for a job
// left behind: its thread goes on alone until the job returns.
TEST(BlockingPool, TheRuntimeEndsWithoutWaitingForAJobLeftBehind) {
  GatedJobs stuck;
  auto rt = test::make_runtime();
  test::run(*rt, [&]() -> asio::awaitable<void> {
    auto job = stuck.job();
    BlockingJob<int> started = co_await start_blocking(std::move(job));
    CancellationToken token;
    token.cancel();
    EXPECT_EQ(co_await wait_unless(started, token), std::nullopt);
  });
  ASSERT_TRUE(testing::block_until([&] { return rt->blocking_jobs_running() == 1; }));
  std::future<void> ended = std::async(std::launch::async, [&] { rt.reset(); });
  EXPECT_EQ(ended.wait_for(testing::kPatience), std::future_status::ready)
      << "the runtime waited for the job left behind";
  EXPECT_EQ(stuck.returned->load(), 0);
  stuck.gate->set_value();
  ended.wait();
  EXPECT_TRUE(testing::block_until([&] { return stuck.returned->load() == 1; }));
}

}  // namespace
}  // namespace wf
