// A front end's handle on one node (`Backend`): the service program over its
// local socket, or a node started in this process on the same data folder
// ("standalone"). The front end sends every request through
// backend_request and reads everything the node announces from one
// unbounded BackendMsg queue, whichever form it holds.
//
// A front end opens one backend with connect_backend, keeps it until it
// ends and then awaits shutdown_backend once. Closing a service connection
// leaves the service running; shutting down an in-process node stops it in
// order (stop signal, "bye" to every session, state.json saved, the data
// folder's lock released).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/broadcast.h"
#include "async/queue.h"
#include "ipc/backend_msg.h"
#include "ipc/ipc_client.h"
#include "ipc/reply.h"
#include "ipc/request.h"
#include "ipc/snapshot.h"
#include "node/shared_event.h"
#include "util/result.h"

namespace wf {

class Node;

// connect_backend's failure when only the service will do.
inline constexpr std::string_view kServiceNeeded =
    "the Wobblefern service is not running (start it with `wf service start`)";
// The data folder is locked, but no service answers on its socket.
inline constexpr std::string_view kNotAnswering = "Wobblefern is running but not answering";

struct Backend {
  // A node running in this process; its own tasks hold further handles.
  struct Local {
    std::shared_ptr<Node> node;
  };
  // The connection to the service program.
  struct Service {
    IpcClient client;
  };

  bool is_local() const { return std::holds_alternative<Local>(form); }

  std::variant<Local, Service> form;
};

// What connect_backend opens: the backend, the node's whole state at that
// moment, and the queue of what it announces from then on.
struct BackendConnection {
  Backend backend;
  Snapshot snapshot;
  QueueReceiver<BackendMsg> messages;
  // What the user must be told about the data folder's files, as a node
  // started in this process found them (Node::data_folder_notices()); empty
  // with the service, which tells its own log.
  std::vector<std::string> notices;
};

// Where connect_backend puts the notices of a node it starts: on standard
// error, each as "wf: {notice}" (a one-shot command), or only in the
// connection, for the caller to show (the screen).
enum class StartNotices { ToStandardError, ToCaller };

// Opens the backend on the data folder (data_dir()): the service when its
// socket answers hello; otherwise, when `allow_local`, a node in this
// process with the TCP listener, the lock and state saving on, and the
// discovery switches as "WF_NO_DISCOVERY" says. A folder locked by another
// process makes it try the socket again 20 times, 250 ms apart, before it
// fails with kNotAnswering; a node that cannot start for an I/O reason
// fails with that error; without `allow_local` and without a service it
// fails with kServiceNeeded and starts nothing. The notices of a node it
// starts go where `notices` says.
// REQUIRES: runs as a task on the program's runtime.
asio::awaitable<Result<BackendConnection>> connect_backend(
    bool allow_local, StartNotices notices = StartNotices::ToStandardError);

// Connects to the service on the data folder (data_dir()) again, after the
// connection to it ended: the service may be restarting. Tries its socket
// at once and then every 100 ms until a service answers hello or
// `deadline` passes (a try under way then is given up too); never starts
// a node. Fails with the last try's error when no service answered.
// REQUIRES: runs as a task on the program's runtime.
asio::awaitable<Result<BackendConnection>> connect_service_again(
    std::chrono::steady_clock::time_point deadline);

// The node's reply to `request`, or the text with which the node refused it
// or the connection failed. In process, the request is handled in the
// caller's task. The backend stays usable after a failure. No time limit.
asio::awaitable<Result<Reply>> backend_request(const Backend& backend, Request request);

// The node's whole state as it is now, as hello answers it: what a front
// end reads again after BackendMsg::Missed. Changes nothing in the node
// (the service answers a later hello as the first, with a new snapshot).
// Fails as backend_request does, or with "unexpected reply to hello".
asio::awaitable<Result<Snapshot>> backend_snapshot(const Backend& backend);

// Service: nothing (the connection closes when the backend is dropped).
// Local: stops the node in order. Never fails. Awaited once, at the end.
asio::awaitable<void> shutdown_backend(const Backend& backend);

// Copies every event of `events` into `queue` until the broadcast ends or
// the queue's receiver is gone. Events missed by falling behind the
// broadcast are told as BackendMsg::Missed in their place.
asio::awaitable<void> forward_events(EventReceiver events, QueueSender<BackendMsg> queue);

}  // namespace wf
