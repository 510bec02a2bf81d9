// wobblefern-service: the background service that keeps a node running on
// the user's data folder and answers the front ends on its local socket.
// `wf` finds it next to its own program file.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "ipc/socket_path.h"
#include "platform/env_setting.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "service/service.h"
#include "store/dirs.h"

namespace {

// Settings for tests. WF_TRANSFER_IDLE_SECONDS (1 to 86400) replaces the
// 60 s a running transfer waits on the other side.
// WF_WRONG_CODE_WINDOW_SECONDS (1 to 60, so it can only shorten them)
// replaces the 60 s within which the upload server counts wrong addresses
// and guesses at its code, and an address then stays shut out for five
// such windows instead of 5 minutes.
void apply_test_settings(wf::NodeOptions& node) {
  if (auto idle = wf::platform::seconds_setting("WF_TRANSFER_IDLE_SECONDS", 86400)) {
    node.transfer_idle_limit = *idle;
  }
  if (auto window = wf::platform::seconds_setting("WF_WRONG_CODE_WINDOW_SECONDS", 60)) {
    node.web_limits.wrong_code_window = *window;
    node.web_limits.shut_out_time = 5 * *window;
  }
}

}  // namespace

int main() {
  // A client that goes away mid-write must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  wf::platform::keep_allocator_limits();
  wf::platform::limit_allocator_arenas();
  // Two descriptors per connection (one for each half of its channel),
  // a connection per device and per transfer.
  wf::platform::raise_open_file_limit();

  wf::ServiceConfig config;
  const std::string dir = wf::data_dir();
  config.node.data_dir = dir;
  // The data folder stays locked until this process has ended: a service
  // that says it stopped, or whose socket is gone, while its process still
  // runs must not let another node start on the folder.
  config.node.lock_until_exit = true;
  config.node.beacons = config.node.broadcast = config.node.mdns = wf::discovery_from_environment();
  apply_test_settings(config.node);
  config.socket_path = wf::socket_path(dir);

  auto runtime = wf::Runtime::create(wf::kNodeWorkers);
  wf::Status result =
      runtime ? (*runtime)->block_on(wf::run_service_program((*runtime)->handle(), config))
              : wf::Status(runtime.error());
  if (!result) {
    const std::string line = "wobblefern-service: " + result.error().full_text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  const int status = result ? 0 : 1;
  // The node has stopped. A job of the blocking pool that still runs was
  // left behind by its transfer (a read of a file that never returns): the
  // process ends at once, without tearing down anything beside it.
  if (runtime && (*runtime)->blocking_jobs_running() > 0) {
    std::fflush(stderr);
    std::_Exit(status);
  }
  return status;
}
