#include "cli/command.h"

#include "cli/actions.h"
#include "cli/output.h"
#include "util/version.h"

namespace wf {

namespace {

std::string join_words(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

asio::awaitable<Result<int>> run_command(std::vector<std::string> args) {
  const std::size_t n = args.size();
  if (n == 0) co_return co_await run_tui();

  const std::string& command = args[0];
  if (n == 1) {
    if (command == "-h" || command == "help" || command == "--help") {
      print_out(std::string(USAGE) + "\n");
      co_return kExitSuccess;
    }
    if (command == "-V" || command == "--version") {
      print_out("wf " + std::string(VERSION) + "\n");
      co_return kExitSuccess;
    }
    if (command == "peers") co_return co_await run_peers();
    if (command == "receive") co_return co_await run_receive();
    if (command == "qr") co_return co_await run_qr();
    if (command == "update") co_return co_await run_update(false);
  } else if (n == 2) {
    if (command == "peers" && args[1] == "--remove-unused") co_return co_await run_remove_unused();
    if (command == "update" && args[1] == "--check") co_return co_await run_update(true);
    if (command == "service") {
      std::string word = args[1];
      co_return co_await run_service(std::move(word));
    }
  }
  if (n >= 3 && command == "say") {
    std::string device = args[1];
    std::string text = join_words(args, 2);
    co_return co_await run_say(std::move(device), std::move(text));
  }
  if (n >= 3 && command == "send") {
    std::string device = args[1];
    std::vector<std::string> paths(args.begin() + 2, args.end());
    co_return co_await run_send(std::move(device), std::move(paths));
  }

  co_return usage_error();
}

int usage_error() {
  print_err(std::string(USAGE) + "\n");
  return kExitUsage;
}

}  // namespace wf
