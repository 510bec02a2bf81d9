// The front end's connection to the background service over its local
// socket: ipc_connect opens it and says hello, ipc_call sends one request and
// waits for its answer, and everything else the service says (events, window
// commands, update statuses, reports of missed events) arrives on one
// unbounded BackendMsg queue that ends with BackendMsg::Closed.
//
// Requests travel one per line as {"id":N,"req":{...}}; the service answers
// each under the same id, in any order. Two tasks serve the connection:
// ipc_writer, the only path to the socket's sending side, and ipc_reader,
// which hands each answer to its waiting call and queues the rest.
//
// Only a socket that the user owns, in a folder that only the user can
// change, served by a process of the same user, is trusted (ipc/socket_trust.h).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "async/queue.h"
#include "async/runtime.h"
#include "ipc/backend_msg.h"
#include "ipc/local_socket.h"
#include "ipc/pending_calls.h"
#include "ipc/reply.h"
#include "ipc/request.h"
#include "ipc/snapshot.h"
#include "util/result.h"

namespace wf {

// A call made once the requests can no longer be written.
inline constexpr std::string_view kServiceNotRunning = "the Wobblefern service is not running";
// A call whose connection ended before its answer came.
inline constexpr std::string_view kServiceWentAway = "the Wobblefern service went away";

// The longest line the service may send, its "\n" included; a longer one
// ends the connection with "message too large".
inline constexpr std::size_t kMaxServerLine = std::size_t{64} << 20;

// A request and the id its answer will carry.
using QueuedRequest = std::pair<std::uint64_t, Request>;

class IpcClient;
struct IpcConnection;

// Opens the connection for the data folder `data_dir` (at socket_path()),
// starts its two tasks on `runtime` and says hello as `role`. Fails with the
// system's error when nothing listens there; with "the Wobblefern service is
// not running" when the socket, its folder or the process behind it belongs
// to someone else; with the service's error text or "the Wobblefern service
// went away" when hello fails; with "unexpected reply to hello" when hello
// is not answered with a snapshot. No time limit.
// REQUIRES: the runtime outlives the connection's tasks.
asio::awaitable<Result<IpcConnection>> ipc_connect(RuntimeHandle runtime, std::string data_dir,
                                                   ClientRole role);

// Sends `request` and waits for its answer: the reply, or an error whose
// message is the service's error text, kServiceNotRunning or
// kServiceWentAway. Any number of calls may wait at once, from any tasks.
// No time limit, but a call never outlives the connection: when it ends,
// every call fails with kServiceWentAway.
asio::awaitable<Result<Reply>> ipc_call(IpcClient client, Request request);

// The handle of one open connection. Copies share the connection; once the
// last copy is gone, the front end's side of the stream is shut down and the
// service sees its end. Safe for concurrent use.
class IpcClient {
 private:
  friend asio::awaitable<Result<IpcConnection>> ipc_connect(RuntimeHandle, std::string, ClientRole);
  friend asio::awaitable<Result<Reply>> ipc_call(IpcClient, Request);

  IpcClient(QueueSender<QueuedRequest> requests, std::shared_ptr<PendingCalls> pending)
      : requests_(std::move(requests)), pending_(std::move(pending)) {}

  QueueSender<QueuedRequest> requests_;  // drained by ipc_writer
  std::shared_ptr<PendingCalls> pending_;
  // The next call's id; hello takes 1.
  std::shared_ptr<std::atomic<std::uint64_t>> next_id_ =
      std::make_shared<std::atomic<std::uint64_t>>(1);
};

// What ipc_connect gives: the client, the whole state as hello answered it,
// and the queue of what the service says besides answers (whatever came
// before the hello answer is already in it; read it from one task at a
// time). Dropping `messages` does not end the connection: the service's
// messages are then dropped as they come.
struct IpcConnection {
  IpcClient client;
  Snapshot snapshot;
  QueueReceiver<BackendMsg> messages;
  // The service's process (the one that listens on the socket); 0 when the
  // system cannot tell.
  pid_t service_pid = 0;
};

// The connection's tasks, started by ipc_connect and by nothing else but
// tests. Each owns its socket object, a half of one connection (two
// descriptors of the same socket).
//
// ipc_writer writes each queued request as one line, in queue order, until
// the queue ends (every client copy gone: it shuts down the sending
// direction and returns success) or a write fails (it shuts down both
// directions, which ends ipc_reader too, and returns the error). Either way
// it lets go of the queue, so later calls fail with kServiceNotRunning.
asio::awaitable<Status> ipc_writer(LocalSocket socket, QueueReceiver<QueuedRequest> requests);

// ipc_reader reads lines until the end of the stream (success), a read
// error, a line that is not UTF-8 or one over kMaxServerLine ("message too
// large"). Blank and unreadable lines are skipped; answers go to their
// calls (an answer nobody waits for is dropped); events, window commands,
// update statuses and reports of missed events go to `messages`, in the
// order of their lines. At the end it shuts the socket down,
// closes `pending` (failing every waiting call) and queues Closed.
asio::awaitable<Status> ipc_reader(LocalSocket socket, std::shared_ptr<PendingCalls> pending,
                                   QueueSender<BackendMsg> messages);

}  // namespace wf
