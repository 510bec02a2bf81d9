// The service program's server: a node on its data folder, answering the
// front ends that connect to its local socket.
//
// Each client writes request lines ({"id":N,"req":{...}}); the service
// answers each with a reply or an error line under the same id, from the
// node's request handler, up to kRequestsInFlight requests of a client at
// once and in any order. Every event of the node goes to every connected
// client from the moment it connects; a client that falls more than the
// node's broadcast holds behind loses the oldest events and gets, in their
// place, the line {"missed":N} with their number. The service has no
// source of updates and never downloads or runs anything: check_for_update
// is answered with ok and then, to the client that asked, a finished check
// whose error is kNoUpdateService (what a front end waits for);
// install_update is refused with that text. Quit is answered with ok; then
// the service stops.
//
// Stopping (quit, or the caller's stop token): the socket stops listening
// and its file is removed, every client connection is closed, and the node
// stops in order (stop_node), which releases the data folder's lock last
// (the service program leaves that to the end of its process:
// NodeOptions::lock_until_exit).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "async/cancellation_token.h"
#include "async/runtime.h"
#include "node/node.h"
#include "service/service_socket.h"
#include "util/result.h"

namespace wf {

// The error of every update check, and the refusal of install_update.
inline constexpr std::string_view kNoUpdateService = "no update service is available";

// The longest request line a client may send, its line end included.
inline constexpr std::size_t kMaxRequestLine = 64 * 1024 * 1024;
// The requests of one client being answered at once; the client's further
// lines are read as answers are written.
inline constexpr std::size_t kRequestsInFlight = 8;

struct ServiceConfig {
  NodeOptions node;         // its data folder is the one served
  std::string socket_path;  // where clients connect
};

// Serves `socket` with `node` until a client sends quit or `stop` fires,
// then stops as described above. REQUIRES: `node` was started and is not
// stopped; nothing else stops it.
asio::awaitable<void> serve_clients(std::shared_ptr<Node> node, ServiceSocket socket,
                                    CancellationToken stop);

// The whole service: starts the node (the data folder's lock comes first:
// a folder in use fails with "Wobblefern is already running"), writes the
// node's start-up warnings to standard error, then binds
// the socket, then serves until quit or `stop`. A socket that cannot be
// bound stops the node again and is the error.
asio::awaitable<Status> run_service(RuntimeHandle runtime, ServiceConfig config,
                                    CancellationToken stop);

// The service program: run_service, stopped also by SIGINT or SIGTERM
// (handled from the moment it is called, before the node starts).
asio::awaitable<Status> run_service_program(RuntimeHandle runtime, ServiceConfig config);

}  // namespace wf
