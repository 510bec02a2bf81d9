#include "cli/program.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "cli/command.h"
#include "cli/terminal_text.h"
#include "util/utf8.h"

namespace wf {

namespace {

// Flushes what the program printed and ends the process with `status` at
// once. Tasks that the command left running (a blocking host-name lookup,
// say) are not waited for: the runtime is never destroyed, since that would
// end those tasks one by one and wait for their blocking work.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

void report_fatal_error(const Error& error) {
  // Error texts can carry what other devices chose (a device name, a
  // refusal reason).
  std::string line = "wf: " + terminal_safe(error.full_text()) + "\n";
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
      report_fatal_error(
          Error("argument is not valid UTF-8: " + utf8_lossy(arg), ErrorKind::InvalidInput));
      std::exit(kExitUsage);
    }
    args.push_back(std::move(arg));
  }

  end_process(run_program(std::move(args)));
}

int run_program(std::vector<std::string> args) {
  // The usage and version texts need no runtime and its threads.
  if (std::optional<int> status = run_plain_command(args)) return *status;
  auto created = Runtime::create();
  if (!created) {
    report_fatal_error(created.error());
    return kExitFailure;
  }
  Runtime* runtime = created->release();  // never destroyed: see end_process
  // An exception escaping a command is a bug: it ends the program with its
  // own description.
  Result<int> result = runtime->block_on(run_command(std::move(args)));
  if (!result) {
    report_fatal_error(result.error());
    return kExitFailure;
  }
  return *result;
}

}  // namespace wf
