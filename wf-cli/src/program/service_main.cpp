// wobblefern-service: the background service that keeps a node running on
// the user's data folder and answers the front ends on its local socket.
// `wf` finds it next to its own program file.
#include <csignal>
#include <cstdio>
#include <string>

#include "ipc/socket_path.h"
#include "platform/platform.h"
#include "service/service.h"
#include "store/dirs.h"

int main() {
  // A client that goes away mid-write must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  // Two descriptors per connection (one for each half of its channel),
  // a connection per device and per transfer.
  wf::platform::raise_open_file_limit();

  wf::ServiceConfig config;
  const std::string dir = wf::data_dir();
  config.node.data_dir = dir;
  config.node.beacons = config.node.broadcast = config.node.mdns = wf::discovery_from_environment();
  config.socket_path = wf::socket_path(dir);

  auto runtime = wf::Runtime::create();
  wf::Status result =
      runtime ? (*runtime)->block_on(wf::run_service_program((*runtime)->handle(), config))
              : wf::Status(runtime.error());
  if (!result) {
    const std::string line = "wobblefern-service: " + result.error().full_text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
