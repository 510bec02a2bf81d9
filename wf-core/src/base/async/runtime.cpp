#include "async/runtime.h"

#include <future>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "async/blocking_pool.h"

namespace wf {

asio::awaitable<RuntimeHandle> current_runtime() {
  auto ex = co_await asio::this_coro::executor;
  // Every task runs on a strand over the runtime's io_context.
  auto& context = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  co_return RuntimeHandle(context.get_executor());
}

Result<std::unique_ptr<Runtime>> Runtime::create(unsigned workers, unsigned blocking_threads) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> rt;
  try {
    // With one worker the context keeps the handlers that the worker's own
    // work makes ready on that worker's queue, with no wake-up for them.
    rt.reset(new Runtime(workers == 1 ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT));
    install_blocking_pool(rt->io_, blocking_threads);
    rt->keep_running_.emplace(rt->io_.get_executor());
    for (unsigned i = 0; i < workers; ++i) {
      rt->workers_.emplace_back([io = &rt->io_] { io->run(); });
    }
  } catch (const std::system_error& e) {
    // The destructor stops the threads already started.
    return Error(e.what()).context("cannot start the async runtime");
  }
  return rt;
}

Runtime::~Runtime() {
  keep_running_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
  // io_'s destructor now shuts its services down: the blocking pool, the
  // parked waits, then the queued handlers, destroying unfinished tasks.
}

void Runtime::block_on_void(asio::awaitable<void> main) {
  // Shared with the completion handler, which may still be returning from
  // set_value() when this thread wakes up and leaves.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  asio::co_spawn(asio::make_strand(io_), std::move(main), [done](std::exception_ptr error) {
    if (error) {
      done->set_exception(error);
    } else {
      done->set_value();
    }
  });
  finished.get();
}

}  // namespace wf
