#include "cli/program.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cli/command.h"
#include "util/utf8.h"

namespace wf {

namespace {

// Runs the dispatcher on the program's one multi-thread runtime: an
// io_context served by one worker per hardware thread, while this thread
// waits for the result. When the dispatcher is done the workers stop
// without waiting for tasks it left running. The io_context itself is never
// destroyed: that would run the destructors of those suspended tasks, and
// the process is about to end anyway.
Result<int> run_on_runtime(std::vector<std::string> args) {
  const unsigned worker_count = std::max(1u, std::thread::hardware_concurrency());
  std::promise<Result<int>> outcome;
  std::future<Result<int>> done = outcome.get_future();
  asio::io_context* io = nullptr;
  std::vector<std::thread> workers;
  auto stop = [&] {
    if (io != nullptr) io->stop();
    for (std::thread& t : workers) t.join();
  };

  try {
    io = new asio::io_context(static_cast<int>(worker_count));
    asio::co_spawn(
        *io,
        [&]() -> asio::awaitable<void> {
          outcome.set_value(co_await run_command(std::move(args)));
        },
        [&](std::exception_ptr e) {
          if (e) outcome.set_exception(e);
        });
    for (unsigned i = 0; i < worker_count; ++i) workers.emplace_back([io] { io->run(); });
  } catch (const std::exception& e) {
    stop();
    return Error(e.what()).context("could not start the async runtime");
  }

  try {
    Result<int> result = done.get();
    stop();
    return result;
  } catch (...) {
    // An exception escaping a command is a bug: stop the workers, then let
    // it end the program with its own description.
    stop();
    throw;
  }
}

}  // namespace

void report_fatal_error(const Error& error) {
  std::string line = "wf: " + error.full_text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void cli_main(int argc, char** argv) {
  // A write to a closed pipe (`wf peers | head`) ends the program quietly
  // instead of failing every later write.
  std::signal(SIGPIPE, SIG_DFL);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!is_valid_utf8(arg)) {
      report_fatal_error(Error("argument is not valid UTF-8: " + utf8_lossy(arg),
                               ErrorKind::InvalidInput));
      std::exit(kExitUsage);
    }
    args.push_back(std::move(arg));
  }

  Result<int> result = run_on_runtime(std::move(args));
  if (!result) {
    report_fatal_error(result.error());
    std::exit(kExitFailure);
  }
  std::fflush(stdout);
  std::exit(*result);
}

}  // namespace wf
