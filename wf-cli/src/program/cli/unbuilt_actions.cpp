// Actions whose work is still to come. Each answers with an error until it
// gets its own file.
#include "cli/actions.h"

namespace wf {

namespace {

Error not_available(std::string_view command) {
  return Error(std::string(command) + " is not available in this build yet",
               ErrorKind::Unsupported);
}

}  // namespace

asio::awaitable<Result<int>> run_tui() { co_return not_available("the interactive screen"); }

asio::awaitable<Result<int>> run_peers() { co_return not_available("peers"); }

asio::awaitable<Result<int>> run_remove_unused() {
  co_return not_available("peers --remove-unused");
}

asio::awaitable<Result<int>> run_say(std::string, std::string) {
  co_return not_available("say");
}

asio::awaitable<Result<int>> run_send(std::string, std::vector<std::string>) {
  co_return not_available("send");
}

asio::awaitable<Result<int>> run_receive() { co_return not_available("receive"); }

asio::awaitable<Result<int>> run_qr() { co_return not_available("qr"); }

}  // namespace wf
