/*
 * Turns the argument list into an exit status in two stages. Help, version and wrong arguments are
 * settled first, by printing and returning a status; an empty result there means the same words
 * are sure to match an action. Matching goes by word count and then by exact words, and only
 * builds a callable, so nothing starts until run_command calls and awaits it.
 */
#include "cli/command.h"

#include <cstdio>

#include "cli/actions.h"
#include "cli/output.h"
#include "util/version.h"

namespace wf {

namespace {

// From index 2, {"say", "bob", "hi", "there"} gives "hi there"; a start past the end gives an
// empty string.
std::string join_words(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

std::optional<CommandAction> match_command(std::vector<std::string> args) {
  const std::size_t n = args.size();
  if (n == 0) return CommandAction(run_tui);

  const std::string command = args[0];
  if (n == 1) {
    if (command == "peers") return CommandAction(run_peers);
    if (command == "receive") return CommandAction(run_receive);
    if (command == "qr") return CommandAction(run_qr);
    if (command == "update") return CommandAction([] { return run_update(false); });
  } else if (n == 2) {
    if (command == "peers" && args[1] == "--remove-unused") return CommandAction(run_remove_unused);
    if (command == "update" && args[1] == "--check") {
      return CommandAction([] { return run_update(true); });
    }
    // Any second word is accepted here and handed on to run_service as it is.
    if (command == "service") {
      return CommandAction([word = args[1]] { return run_service(word); });
    }
  }
  if (n >= 3 && command == "say") {
    // The lambda owns copies of its words, since `args` is gone by the time the action is called.
    return CommandAction(
        [device = args[1], text = join_words(args, 2)] { return run_say(device, text); });
  }
  if (n >= 3 && command == "send") {
    std::vector<std::string> paths(args.begin() + 2, args.end());
    return CommandAction(
        [device = args[1], paths = std::move(paths)] { return run_send(device, paths); });
  }
  return std::nullopt;
}

int usage_error() {
  print_err(std::string(USAGE) + "\n");
  return kExitUsage;
}

std::optional<int> run_plain_command(const std::vector<std::string>& args) {
  if (args.size() == 1) {
    const std::string& command = args[0];
    if (command == "-h" || command == "help" || command == "--help") {
      print_out(std::string(USAGE) + "\n");
      return kExitSuccess;
    }
    if (command == "-V" || command == "--version") {
      print_out("wf " + std::string(VERSION) + "\n");
      return kExitSuccess;
    }
  }
  // The match serves only as a test: the action is built and dropped uncalled.
  if (!match_command(args)) return usage_error();
  return std::nullopt;
}

asio::awaitable<Result<int>> run_command(std::vector<std::string> args) {
  if (std::optional<int> status = run_plain_command(args)) co_return *status;
  // The words may be moved now that the check above has read them. `action` stays in this
  // coroutine's frame during the await, so the captured words outlive the run.
  std::optional<CommandAction> action = match_command(std::move(args));
  co_return co_await (*action)();
}

}  // namespace wf
