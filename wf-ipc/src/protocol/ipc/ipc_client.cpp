#include "ipc/ipc_client.h"

#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "async/oneshot.h"
#include "ipc/server_msg.h"
#include "ipc/socket_path.h"
#include "ipc/socket_trust.h"
#include "platform/platform.h"
#include "util/utf8.h"

namespace wf {

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<Result<LocalSocket>> connect_socket(RuntimeHandle runtime, std::string path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    co_return Error("socket path too long: " + path, ErrorKind::InvalidInput);
  }
  // Not inherited by programs the front end starts (the service program
  // among them).
  WF_CO_TRY_ASSIGN(int fd, open_local_socket(/*non_blocking=*/false));
  WF_CO_TRY_ASSIGN(LocalSocket socket, adopt_socket(runtime.executor(), fd));
  auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), kAsTuple);
  if (ec) co_return io_error(ec);
  co_return std::move(socket);
}

// Sends each kind of server line where it belongs.
struct Router {
  PendingCalls& pending;
  const QueueSender<BackendMsg>& messages;

  // An answer for a call nobody waits for is dropped, and so is a message
  // for a front end that stopped reading.
  void operator()(ServerMsg::Reply& m) const { (void)pending.answer(m.id, std::move(m.ok)); }
  void operator()(ServerMsg::Error& m) const {
    (void)pending.answer(m.id, Error(std::move(m.err)));
  }
  void operator()(ServerMsg::Event& m) const {
    (void)messages.send(BackendMsg::event(std::move(m.event)));
  }
  void operator()(ServerMsg::Ui& m) const { (void)messages.send(BackendMsg::Ui{m.ui}); }
  void operator()(ServerMsg::Update& m) const {
    (void)messages.send(BackendMsg::Update{std::move(m.update)});
  }
  // In its place among the events: the events before it came before the
  // gap, those after it after.
  void operator()(ServerMsg::Missed& m) const { (void)messages.send(BackendMsg::Missed{m.missed}); }
};

// Fails only when the line ends the connection.
Status route_line(std::string_view line, const Router& router) {
  if (!is_valid_utf8(line)) {
    return Error("stream did not contain valid UTF-8", ErrorKind::InvalidData);
  }
  const std::string_view text = trim_unicode_white_space(line);
  if (text.empty()) return Status();
  // A line that does not read (a newer service's event kind, say) is
  // skipped, and the connection goes on.
  Result<ServerMsg> msg = server_msg_from_json(text);
  if (msg) std::visit(router, msg->kind);
  return Status();
}

}  // namespace

asio::awaitable<Status> ipc_writer(LocalSocket socket, QueueReceiver<QueuedRequest> requests) {
  std::string line;
  line.reserve(128);
  Status status;
  for (;;) {
    std::optional<QueuedRequest> item = co_await requests.recv();
    if (!item) break;
    line.clear();
    append_request_line(line, item->first, item->second);
    // A service that has gone is an EPIPE error here, not a signal that
    // ends the program (open_local_socket).
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(line), kAsTuple);
    if (ec) {
      status = io_error(ec);
      break;
    }
    if (written < line.size()) {
      status = Error("failed to write whole buffer", ErrorKind::WriteZero);
      break;
    }
  }
  {
    // Later calls must see the queue gone; requests not yet written are
    // answered by the reader's end, which the shutdown below brings.
    QueueReceiver<QueuedRequest> gone = std::move(requests);
  }
  // A connection that cannot carry requests any more is ended as a whole,
  // so that calls already waiting fail instead of waiting for ever.
  asio::error_code ignored;
  socket.shutdown(status ? LocalSocket::shutdown_send : LocalSocket::shutdown_both, ignored);
  co_return status;
}

asio::awaitable<Status> ipc_reader(LocalSocket socket, std::shared_ptr<PendingCalls> pending,
                                   QueueSender<BackendMsg> messages) {
  const Router router{*pending, messages};
  LineReader lines(socket, kMaxServerLine);
  Status status;
  for (;;) {
    Result<std::optional<std::string_view>> line = co_await lines.next();
    if (!line) {
      status = std::move(line).error();
      break;
    }
    if (!*line) break;
    status = route_line(**line, router);
    if (!status) break;
  }
  // The service learns that nothing more is read; a writer still running
  // then fails at its next write.
  asio::error_code ignored;
  socket.shutdown(LocalSocket::shutdown_both, ignored);
  pending->close();
  (void)messages.send(BackendMsg::Closed{});
  co_return status;
}

asio::awaitable<Result<Reply>> ipc_call(IpcClient client, Request request) {
  const std::uint64_t id = client.next_id_->fetch_add(1);
  auto [slot, answer] = make_oneshot<PendingCalls::Answer>();
  if (!client.pending_->insert(id, std::move(slot))) co_return Error(std::string(kServiceWentAway));
  if (!client.requests_.send(QueuedRequest(id, std::move(request)))) {
    client.pending_->remove(id);
    co_return Error(std::string(kServiceNotRunning));
  }
  std::optional<PendingCalls::Answer> got = co_await answer.recv();
  if (!got) co_return Error(std::string(kServiceWentAway));
  co_return std::move(*got);
}

asio::awaitable<Result<IpcConnection>> ipc_connect(RuntimeHandle runtime, std::string data_dir,
                                                   ClientRole role) {
  const std::string path = socket_path(data_dir);
  const uid_t uid = ::getuid();
  WF_CO_TRY(check_socket_owner(path, uid));
  WF_CO_TRY_ASSIGN(LocalSocket read_half, co_await connect_socket(runtime, path));
  WF_CO_TRY(check_peer(read_half.native_handle(), uid));
  const pid_t service_pid = platform::socket_peer_pid(read_half.native_handle()).value_or(0);
  WF_CO_TRY_ASSIGN(LocalSocket write_half, duplicate_socket(read_half));

  auto [requests, requests_rx] = make_queue<QueuedRequest>();
  auto pending = std::make_shared<PendingCalls>();
  auto [messages_tx, messages] = make_queue<BackendMsg>();
  // Both tasks run detached; they end with the connection.
  runtime.spawn(ipc_writer(std::move(write_half), std::move(requests_rx)));
  runtime.spawn(ipc_reader(std::move(read_half), pending, std::move(messages_tx)));

  IpcClient client(std::move(requests), std::move(pending));
  Request hello = Request::Hello{role};
  Result<Reply> answer = co_await ipc_call(client, std::move(hello));
  if (!answer) co_return std::move(answer).error();
  auto* snapshot = std::get_if<Reply::Snapshot>(&answer->kind);
  if (snapshot == nullptr) co_return Error("unexpected reply to hello");
  co_return IpcConnection{std::move(client), std::move(snapshot->snapshot), std::move(messages),
                          service_pid};
}

}  // namespace wf
