// The runtime: one multi-thread I/O context run by a fixed set of worker
// threads, with timers, sockets, a blocking pool (blocking_pool.h) and tasks
// (task.h). The program builds one at start and every node task runs on it.
//
// Runtime owns the threads; RuntimeHandle is a cheap, copyable reference
// used to start tasks. A handle does not keep the runtime alive: the
// runtime must outlive every use of its handles (the tasks themselves stop
// running when it is destroyed).
//
// Every task runs on a strand of its own, so one task never runs on two
// threads at once, while different tasks run in parallel. The toolkit's
// cancellation (abort, race) relies on that: start coroutines with spawn()
// or block_on(), not with asio::co_spawn on the bare context.
//
// Runtime: made and destroyed by one thread; handle() and block_on() may be
// called from any thread that is not one of its workers. RuntimeHandle is
// safe for concurrent use.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "async/blocking_pool.h"
#include "async/task.h"
#include "util/result.h"

namespace wf {

class RuntimeHandle {
 public:
  explicit RuntimeHandle(asio::io_context::executor_type ex) : ex_(ex) {}

  // The context's executor, for Asio I/O objects (sockets, timers).
  asio::io_context::executor_type executor() const { return ex_; }

  // Starts `task` on a new strand. REQUIRES: the runtime is running. The
  // awaitable must own what it uses: a lambda coroutine's captures die with
  // the lambda, so pass state as arguments of a coroutine function instead.
  template <class T>
  TaskHandle<T> spawn(asio::awaitable<T> task) const {
    return TaskHandle<T>::start(ex_, std::move(task));
  }

 private:
  asio::io_context::executor_type ex_;
};

// The handle of the runtime whose task calls it, for code that runs as a
// task and needs to start further tasks or open sockets.
// REQUIRES: the calling task runs on a Runtime.
asio::awaitable<RuntimeHandle> current_runtime();

// The workers of the service program: one. A node's network work (a
// connection's reads, its writes and their handlers) is short, and with
// several workers nearly every completion wakes another thread to run it,
// which costs more than the work itself; on one worker a read's handler
// runs on the thread that saw the socket ready. Work that would hold that
// thread (hashing, file work) goes to the blocking pool.
constexpr unsigned kNodeWorkers = 1;

class Runtime {
 public:
  // Starts `workers` worker threads (0: one per hardware thread, at least
  // two) and a blocking pool of `blocking_threads` threads. Fails when the
  // context or a thread cannot be made.
  static Result<std::unique_ptr<Runtime>> create(
      unsigned workers = 0, unsigned blocking_threads = kDefaultBlockingThreads);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the workers, lets the running blocking jobs that are not left
  // behind finish, and destroys every task that has not ended (their
  // destructors run).
  // REQUIRES: not called from a thread of this runtime.
  ~Runtime();

  RuntimeHandle handle() { return RuntimeHandle(io_.get_executor()); }

  // The jobs of the blocking pool running now. Once every task has ended,
  // one still running was left behind and may never return (a read that
  // hangs); the destructor does not wait for it (blocking_pool.h).
  std::size_t blocking_jobs_running() { return wf::blocking_jobs_running(io_); }

  // Runs `main` as a task and blocks the calling thread until it ends;
  // returns its value or rethrows what escaped it. For the program's entry
  // and for tests. REQUIRES: not called from a thread of this runtime.
  template <class T>
  T block_on(asio::awaitable<T> main) {
    if constexpr (std::is_void_v<T>) {
      block_on_void(std::move(main));
    } else {
      std::optional<T> out;
      block_on_void(store(std::move(main), &out));
      return std::move(*out);
    }
  }

 private:
  explicit Runtime(int concurrency_hint) : io_(concurrency_hint) {}
  void block_on_void(asio::awaitable<void> main);
  template <class T>
  static asio::awaitable<void> store(asio::awaitable<T> main, std::optional<T>* out) {
    out->emplace(co_await std::move(main));
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> workers_;
};

}  // namespace wf
