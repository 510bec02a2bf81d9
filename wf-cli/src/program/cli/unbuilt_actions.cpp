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

}  // namespace wf
