#include "cli/backend.h"

#include <chrono>
#include <string>
#include <utility>

#include "async/race.h"
#include "async/runtime.h"
#include "cli/output.h"
#include "cli/terminal_text.h"
#include "node/requests.h"
#include "node/snapshot.h"
#include "store/dirs.h"

namespace wf {

namespace {

using namespace std::chrono_literals;

// How long a node of another process gets to open its socket: the folder
// lock is taken before the socket is bound, so a service that is starting
// looks busy for a moment.
constexpr int kLockedRetries = 20;
constexpr auto kLockedRetryPause = 250ms;
// Between the tries of a command that waits for its service to come back.
constexpr auto kServiceReturnStep = 100ms;

BackendConnection service_connection(IpcConnection connection) {
  return BackendConnection{Backend{Backend::Service{std::move(connection.client)}},
                           std::move(connection.snapshot),
                           std::move(connection.messages),
                           {}};
}

NodeOptions standalone_options() {
  NodeOptions options;  // the default data folder, listener, lock, state saving
  options.beacons = options.broadcast = options.mdns = discovery_from_environment();
  return options;
}

// The socket again, for a data folder that another process holds.
asio::awaitable<Result<BackendConnection>> retry_service(RuntimeHandle runtime) {
  for (int attempt = 0; attempt < kLockedRetries; ++attempt) {
    co_await sleep_for(kLockedRetryPause);
    auto connected = co_await ipc_connect(runtime, data_dir(), ClientRole::Cli);
    if (connected) co_return service_connection(std::move(*connected));
  }
  co_return Error(std::string(kNotAnswering));
}

// The node's receiver is subscribed before the snapshot is taken, so every
// change after the snapshot reaches the queue.
asio::awaitable<BackendConnection> local_connection(RuntimeHandle runtime,
                                                    std::shared_ptr<Node> node,
                                                    StartNotices where) {
  auto [sender, receiver] = make_queue<BackendMsg>();
  runtime.spawn(forward_events(node->subscribe(), std::move(sender)));
  Snapshot state = co_await snapshot(node);
  std::vector<std::string> notices = node->data_folder_notices();
  if (where == StartNotices::ToStandardError) {
    for (const std::string& notice : std::exchange(notices, {}))
      print_err("wf: " + terminal_safe(notice) + "\n");
  }
  co_return BackendConnection{Backend{Backend::Local{std::move(node)}}, std::move(state),
                              std::move(receiver), std::move(notices)};
}

}  // namespace

asio::awaitable<Result<BackendConnection>> connect_backend(bool allow_local, StartNotices notices) {
  RuntimeHandle runtime = co_await current_runtime();
  auto connected = co_await ipc_connect(runtime, data_dir(), ClientRole::Cli);
  if (connected) co_return service_connection(std::move(*connected));
  if (!allow_local) co_return Error(std::string(kServiceNeeded));

  auto started = co_await start_node(runtime, standalone_options());
  if (!started) {
    if (started.error().is_already_running()) co_return co_await retry_service(runtime);
    co_return started.error().error();
  }
  co_return co_await local_connection(runtime, std::move(*started), notices);
}

asio::awaitable<Result<BackendConnection>> connect_service_again(Clock::time_point deadline) {
  RuntimeHandle runtime = co_await current_runtime();
  for (;;) {
    // A service that is stopping, or starting, may take the connection
    // and not answer yet: the try has the same deadline.
    auto tried = co_await race(ipc_connect(runtime, data_dir(), ClientRole::Cli), deadline);
    Error last = Error(std::string(kServiceNeeded));
    if (tried.has_value()) {
      if (tried.value()) co_return service_connection(std::move(*tried.value()));
      last = std::move(tried.value()).error();
    }
    if (Clock::now() + kServiceReturnStep >= deadline) co_return last;
    co_await sleep_for(kServiceReturnStep);
  }
}

asio::awaitable<Result<Reply>> backend_request(const Backend& backend, Request request) {
  if (const auto* local = std::get_if<Backend::Local>(&backend.form)) {
    co_return co_await handle_request(local->node, std::move(request));
  }
  co_return co_await ipc_call(std::get<Backend::Service>(backend.form).client, std::move(request));
}

asio::awaitable<Result<Snapshot>> backend_snapshot(const Backend& backend) {
  Request hello = Request::Hello{ClientRole::Cli};
  WF_CO_TRY_ASSIGN(Reply reply, co_await backend_request(backend, std::move(hello)));
  auto* snapshot = std::get_if<Reply::Snapshot>(&reply.kind);
  if (snapshot == nullptr) co_return Error("unexpected reply to hello");
  co_return std::move(snapshot->snapshot);
}

asio::awaitable<void> shutdown_backend(const Backend& backend) {
  if (const auto* local = std::get_if<Backend::Local>(&backend.form)) {
    co_await stop_node(local->node);
  }
}

asio::awaitable<void> forward_events(EventReceiver events, QueueSender<BackendMsg> queue) {
  for (;;) {
    BroadcastRecv<SharedEvent> got = co_await events.recv();
    if (got.is_closed()) co_return;
    if (got.lagged()) {
      if (!queue.send(BackendMsg::Missed{got.missed()})) co_return;
      continue;
    }
    if (!queue.send(BackendMsg::event(*got.value()))) co_return;
  }
}

}  // namespace wf
