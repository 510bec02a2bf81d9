#include "async/blocking_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace wf {
namespace detail {

class PoolCore;

// A job handed to the pool. Its fields are guarded by its pool's mutex.
struct PoolJob {
  PoolJob(std::shared_ptr<PoolCore> p, std::function<void()> r)
      : pool(std::move(p)), run(std::move(r)) {}

  const std::shared_ptr<PoolCore> pool;
  std::function<void()> run;  // taken by the thread that runs it
  bool waited = true;         // someone may still wait for it
  bool running = false;
  bool counted_behind = false;  // counted among the jobs left behind running
};

// The pool's state, shared by the pool's service and its threads: a thread
// serving a job left behind may outlive the service.
class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  explicit PoolCore(unsigned size) : size_(std::max(size, 1u)) {}

  // Starts the pool's threads; std::system_error when the system refuses one.
  void start() {
    std::lock_guard lk(mu_);
    while (threads_ < size_) {
      if (!add_thread()) {
        stopping_ = true;
        work_.notify_all();
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "cannot start a thread of the blocking pool");
      }
    }
  }

  // Queues `run`, waited for until leave() says otherwise.
  std::shared_ptr<PoolJob> submit(std::function<void()> run) {
    auto job = std::make_shared<PoolJob>(shared_from_this(), std::move(run));
    std::unique_lock lk(mu_);
    if (stopping_) {
      // The context is shutting down: the job never runs.
      std::function<void()> dropped = std::move(job->run);
      lk.unlock();
      return job;
    }
    queue_.push_back(job);
    work_.notify_one();
    grow();
    return job;
  }

  void leave(PoolJob& job) {
    std::lock_guard lk(mu_);
    if (!job.waited) return;
    job.waited = false;
    if (!job.running) return;  // counted once it starts, if it ever does
    count_behind(job);
  }

  std::size_t running() {
    std::lock_guard lk(mu_);
    return running_;
  }

  // Drops the jobs not started yet and waits until the threads that serve
  // jobs someone may still wait for have ended.
  void stop() {
    std::deque<std::shared_ptr<PoolJob>> queued;
    std::vector<std::function<void()>> dropped;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      queued.swap(queue_);
      for (const auto& job : queued) dropped.push_back(std::move(job->run));
      work_.notify_all();
    }
    // Their handlers go with them, and with those the frames of coroutines
    // that waited for them, whose destructors may come back here.
    dropped.clear();
    queued.clear();
    std::unique_lock lk(mu_);
    ended_.wait(lk, [&] { return threads_ == behind_running_; });
  }

 private:
  // What a thread of the pool does until it ends.
  void serve() {
    std::unique_lock lk(mu_);
    for (;;) {
      // A thread beyond those the jobs left behind allow ends at once.
      if (stopping_ || threads_ > size_ + behind_running_) {
        --threads_;
        --idle_;
        // A job that its wake-up was for goes to another thread.
        if (!queue_.empty()) work_.notify_one();
        ended_.notify_all();
        return;
      }
      if (queue_.empty()) {
        work_.wait(lk);
        continue;
      }
      std::shared_ptr<PoolJob> job = std::move(queue_.front());
      queue_.pop_front();
      --idle_;
      ++running_;
      job->running = true;
      if (!job->waited) count_behind(*job);
      std::function<void()> run = std::move(job->run);
      lk.unlock();
      run();
      // What the job holds goes before it counts as ended.
      run = nullptr;
      lk.lock();
      job->running = false;
      --running_;
      ++idle_;
      if (job->counted_behind) --behind_running_;
    }
  }

  // REQUIRES: mu_ held; `job` runs and was not counted yet.
  void count_behind(PoolJob& job) {
    job.counted_behind = true;
    ++behind_running_;
    // Its thread no longer counts among those serving the others.
    grow();
    if (stopping_) ended_.notify_all();
  }

  // Adds threads while jobs wait that no idle thread will take, as far as
  // the jobs left behind allow. REQUIRES: mu_ held.
  void grow() {
    while (!stopping_ && queue_.size() > idle_ && threads_ < size_ + behind_running_) {
      // A refused thread leaves the jobs to the threads there are.
      if (!add_thread()) return;
    }
  }

  // REQUIRES: mu_ held.
  bool add_thread() {
    try {
      std::thread([self = shared_from_this()] { self->serve(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    ++threads_;
    ++idle_;
    return true;
  }

  const std::size_t size_;
  std::mutex mu_;
  std::condition_variable work_;   // idle threads wait here
  std::condition_variable ended_;  // stop() waits here
  std::deque<std::shared_ptr<PoolJob>> queue_;
  std::size_t threads_ = 0;         // started and not ended
  std::size_t idle_ = 0;            // of them, those not running a job
  std::size_t running_ = 0;         // jobs running
  std::size_t behind_running_ = 0;  // of them, those left behind
  bool stopping_ = false;
};

void JobWaiter::leave() {
  if (std::shared_ptr<PoolJob> job = std::move(job_)) job->pool->leave(*job);
}

}  // namespace detail

namespace {

// The pool lives as a service of the runtime's context, so every coroutine
// on that context finds it, and it is stopped when the context shuts down.
class BlockingPool : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& ctx, unsigned threads = kDefaultBlockingThreads)
      : service(ctx), core_(std::make_shared<detail::PoolCore>(threads)) {
    core_->start();
  }

  detail::PoolCore& core() { return *core_; }

 private:
  void shutdown() override {
    // While the rest of the context is still in place: the frames of the
    // coroutines that wait for queued jobs go with those jobs.
    core_->stop();
  }

  std::shared_ptr<detail::PoolCore> core_;
};

asio::execution_context::id BlockingPool::id;

detail::PoolCore& pool_of(const asio::any_io_executor& ex) {
  return asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context)).core();
}

}  // namespace

void install_blocking_pool(asio::execution_context& ctx, unsigned threads) {
  asio::make_service<BlockingPool>(ctx, threads);
}

std::size_t blocking_jobs_running(asio::execution_context& ctx) {
  if (!asio::has_service<BlockingPool>(ctx)) return 0;
  return asio::use_service<BlockingPool>(ctx).core().running();
}

namespace detail {

asio::awaitable<void> run_blocking_job(FunctionRef<void()> job) {
  auto ex = co_await asio::this_coro::executor;
  PoolCore& pool = pool_of(ex);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        // std::function needs a copyable target; the handler is move-only.
        auto resume = std::make_shared<std::pair<decltype(handler), decltype(work)>>(
            std::move(handler), std::move(work));
        // Never left behind: the job uses the caller's locals.
        (void)pool.submit([job, resume] {
          job();
          auto resume_on = asio::get_associated_executor(resume->first);
          asio::post(resume_on, std::move(resume->first));
        });
      },
      asio::use_awaitable);
}

JobWaiter submit_blocking_job(const asio::any_io_executor& ex, std::function<void()> job) {
  // The job holds nothing of the context: once left behind, it may outlive
  // the context.
  return JobWaiter(pool_of(ex).submit(std::move(job)));
}

}  // namespace detail
}  // namespace wf
