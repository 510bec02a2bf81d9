#include "service/service.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "async/race.h"
#include "async/semaphore.h"
#include "async/task_list.h"
#include "ipc/local_socket.h"
#include "ipc/request.h"
#include "ipc/server_msg.h"
#include "json/reader.h"
#include "node/requests.h"
#include "platform/memory.h"
#include "util/utf8.h"

namespace wf {

namespace {

using stream = asio::local::stream_protocol;

constexpr std::chrono::milliseconds kAcceptErrorPause{100};
// After a reply line this long (a history, a snapshot of many devices) the
// memory its building took is given back to the system.
constexpr std::size_t kLongReplyLine = 256 * 1024;

struct Server {
  Server(std::shared_ptr<Node> n, CancellationToken s) : node(std::move(n)), stop(std::move(s)) {}

  const std::shared_ptr<Node> node;
  const CancellationToken stop;  // quit, or the service's own stop
  // Client connections, event forwarders and requests being answered, so
  // that stopping can end them all.
  TaskList tasks;
};

// The sending side of one client connection, shared by the tasks that
// write to it: its event forwarder and the requests being answered. The
// connection's sending side closes when the last of them lets go.
class ClientWriter {
 public:
  explicit ClientWriter(LocalSocket socket) : socket_(std::move(socket)) {}
  ClientWriter(const ClientWriter&) = delete;
  ClientWriter& operator=(const ClientWriter&) = delete;

  // Writes one whole line; lines of concurrent callers never interleave.
  // False once the connection is broken.
  asio::awaitable<bool> send(std::string line) {
    SemaphorePermit permit = co_await lock_.acquire();
    co_return co_await write(line);
  }

  // Writes an event's line, shared with the node's other receivers.
  asio::awaitable<bool> send(SharedEvent event) {
    SemaphorePermit permit = co_await lock_.acquire();
    co_return co_await write(event.line());
  }

  // Writes a reply's line piece by piece as it is made, no other line
  // between its pieces.
  asio::awaitable<bool> send(ReplyLinePieces& pieces) {
    SemaphorePermit permit = co_await lock_.acquire();
    for (std::string_view piece = pieces.next(); !piece.empty(); piece = pieces.next()) {
      if (!co_await write(piece)) co_return false;
    }
    co_return true;
  }

  // Fires when the client has finished sending or the connection broke:
  // no more events go out.
  const CancellationToken done;

 private:
  // REQUIRES: lock_ held.
  asio::awaitable<bool> write(std::string_view text) {
    if (broken_) co_return false;
    asio::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(text),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      broken_ = true;
      done.cancel();
    }
    co_return !ec;
  }

  Semaphore lock_{1};
  LocalSocket socket_;   // used only by the holder of lock_
  bool broken_ = false;  // guarded by lock_
};

// The id of a request line that does not read as a request (of a kind this
// service does not know, with text after the request, with bytes that are
// not UTF-8), so that its caller still gets an answer: the "id" member, or
// an array's first element, as far as the line reads.
std::optional<std::uint64_t> line_id(std::string_view text) {
  const std::string lossy = utf8_lossy(text);
  json::Parser parser(lossy);
  const std::optional<char> open = parser.peek_non_ws();
  if (open == '[') {
    bool first = true;
    if (!parser.enter_array()) return std::nullopt;
    Result<bool> more = parser.next_element(first);
    if (!more || !*more) return std::nullopt;
    Result<json::Value> id = parser.parse_value();
    if (!id || !id->is_u64()) return std::nullopt;
    return id->as_u64();
  }
  if (open != '{' || !parser.enter_object()) return std::nullopt;
  std::optional<std::uint64_t> id;
  bool first = true;
  for (;;) {
    Result<std::optional<std::string>> key = parser.next_key(first);
    if (!key || !*key || !parser.object_colon()) break;
    Result<json::Value> value = parser.parse_value();
    if (!value) break;
    if (**key == "id") {
      // A second id, or one that is no id, leaves the line without one.
      if (id || !value->is_u64()) return std::nullopt;
      id = value->as_u64();
    }
  }
  return id;
}

asio::awaitable<Result<Reply>> service_answer(std::shared_ptr<Server> server, Request request) {
  if (std::holds_alternative<Request::CheckForUpdate>(request.kind)) co_return Reply::Ok{};
  if (std::holds_alternative<Request::InstallUpdate>(request.kind)) {
    co_return Error(std::string(kNoUpdateService));
  }
  co_return co_await handle_request(server->node, std::move(request));
}

// The outcome of a check, which always finishes at once here.
std::string finished_check_line() {
  UpdateStatus status;
  status.error = std::string(kNoUpdateService);
  std::string line;
  append_update_line(line, status);
  return line;
}

// A history's line is written as it is made, letting its entries go: a
// long history is never held both as entries and as its whole line. What
// it took goes back to the system once it is out.
asio::awaitable<void> send_history(std::shared_ptr<ClientWriter> writer, std::uint64_t id,
                                   Reply history) {
  std::size_t written = 0;
  {
    ReplyLinePieces pieces(id, std::move(history));
    co_await writer->send(pieces);
    written = pieces.written();
  }
  if (written >= kLongReplyLine) platform::release_free_memory();
}

// `slot` is one of the client's requests in flight, given back once the
// answer is written.
asio::awaitable<void> answer(std::shared_ptr<Server> server, std::shared_ptr<ClientWriter> writer,
                             std::uint64_t id, Request request,
                             [[maybe_unused]] SemaphorePermit slot) {
  const bool quit = std::holds_alternative<Request::Quit>(request.kind);
  const bool check = std::holds_alternative<Request::CheckForUpdate>(request.kind);
  std::string line;
  {
    Result<Reply> result = co_await service_answer(server, std::move(request));
    if (result && std::holds_alternative<Reply::History>(result->kind)) {
      co_await send_history(writer, id, std::move(*result));
      co_return;
    }
    // The reply goes as soon as its line is built: a long one is not held
    // twice while the line waits for the client.
    if (result) {
      append_reply_line(line, id, *result);
    } else {
      append_error_line(line, id, result.error().full_text());
    }
  }
  // The check's outcome follows its ok on the same writer, so the client
  // never sees the outcome of a check it has not yet seen accepted.
  if (check) line += finished_check_line();
  // What building a long reply took goes back to the system at once (the
  // line may wait long for a slow client), and the line's own memory once
  // it is out.
  const bool long_line = line.size() >= kLongReplyLine;
  if (long_line) platform::release_free_memory();
  co_await writer->send(std::move(line));
  if (long_line) platform::release_free_memory();
  // Quit stops the service once its ok is out.
  if (quit) server->stop.cancel();
}

asio::awaitable<void> send_line(std::shared_ptr<ClientWriter> writer, std::string line,
                                [[maybe_unused]] SemaphorePermit slot) {
  co_await writer->send(std::move(line));
}

// A client that reads too slowly loses the oldest events, but it is told so
// in their place, before the events that follow them.
asio::awaitable<void> forward_events(std::shared_ptr<ClientWriter> writer, EventReceiver events) {
  for (;;) {
    auto got = co_await race(events.recv(), writer->done);
    if (!got.finished()) co_return;
    BroadcastRecv<SharedEvent>& r = got.value();
    if (r.is_closed()) co_return;
    if (r.lagged()) {
      std::string line;
      append_missed_line(line, r.missed());
      if (!co_await writer->send(std::move(line))) co_return;
      continue;
    }
    // The line the node wrote once for every receiver.
    if (!co_await writer->send(r.value())) co_return;
  }
}

void handle_line(const std::shared_ptr<Server>& server, const std::shared_ptr<ClientWriter>& writer,
                 std::string_view text, SemaphorePermit slot) {
  text = trim_unicode_white_space(text);
  if (text.empty()) return;
  const RuntimeHandle& runtime = server->node->runtime;
  Result<RequestLine> parsed = request_line_from_json(text);
  if (!parsed) {
    if (auto id = line_id(text)) {
      std::string line;
      append_error_line(line, *id, "could not read the request: " + parsed.error().full_text());
      server->tasks.spawn(runtime, send_line(writer, std::move(line), std::move(slot)));
    }
    return;
  }
  server->tasks.spawn(runtime,
                      answer(server, writer, parsed->id, std::move(parsed->req), std::move(slot)));
}

asio::awaitable<void> client_loop(std::shared_ptr<Server> server, LocalSocket socket) {
  // Subscribed before the first request is read: every event after the
  // hello's snapshot reaches the client.
  EventReceiver events = server->node->subscribe();
  auto write_side = duplicate_socket(socket);
  if (!write_side) co_return;
  auto writer = std::make_shared<ClientWriter>(std::move(*write_side));
  server->tasks.spawn(server->node->runtime, forward_events(writer, std::move(events)));

  // Reading ends at the end of the client's stream, on a read error or on
  // a line over the limit. A client whose answers wait to be written (it
  // does not read them) holds all its slots, and its next line is not read
  // until one is free: its requests then wait in its own socket, not in the
  // service's memory, and other clients are not held up.
  Semaphore in_flight(kRequestsInFlight);
  LineReader reader(socket, kMaxRequestLine);
  for (;;) {
    SemaphorePermit slot = co_await in_flight.acquire();
    // A client that has gone (its answers can no longer be written) gets
    // no more requests answered, whatever it left in the socket.
    if (writer->done.is_cancelled()) break;
    Result<std::optional<std::string_view>> line = co_await reader.next();
    if (!line || !*line) break;
    handle_line(server, writer, **line, std::move(slot));
  }
  // The client has finished sending. Requests still being answered keep
  // the sending side open until their replies are out; then the
  // connection closes.
  writer->done.cancel();
}

asio::awaitable<Result<LocalSocket>> accept_one(stream::acceptor& acceptor) {
  asio::error_code ec;
  LocalSocket socket =
      co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return io_error(ec);
  co_return std::move(socket);
}

// Fires `stop` when a signal of the set arrives; ends when `stop` fires.
asio::awaitable<void> stop_on_signal(asio::signal_set& signals, CancellationToken stop) {
  auto caught = co_await race(signals.async_wait(asio::use_awaitable), stop);
  if (caught.finished()) stop.cancel();
}

}  // namespace

asio::awaitable<void> serve_clients(std::shared_ptr<Node> node, ServiceSocket socket,
                                    CancellationToken stop) {
  auto server = std::make_shared<Server>(node, stop);
  for (;;) {
    auto accepted = co_await race(accept_one(socket.acceptor()), stop);
    if (accepted.cancelled() || !accepted.has_value()) break;
    if (!accepted.value()) {
      // Out of descriptors, say: try again shortly.
      auto paused = co_await race(sleep_for(kAcceptErrorPause), stop);
      if (paused.cancelled()) break;
      continue;
    }
    server->tasks.spawn(node->runtime, client_loop(server, std::move(*accepted.value())));
  }
  // The socket file goes before the lock is released, so that it never
  // removes the socket of a service started after this one.
  socket.close();
  co_await server->tasks.abort_all();
  co_await stop_node(node);
}

asio::awaitable<Status> run_service(RuntimeHandle runtime, ServiceConfig config,
                                    CancellationToken stop) {
  auto started = co_await start_node(runtime, std::move(config.node));
  if (!started) co_return started.error().error();
  std::shared_ptr<Node> node = std::move(*started);
  // Published before any client could subscribe: the service's log is the
  // only place where they can be read.
  for (const std::string& warning : node->startup_warnings()) {
    const std::string line = "wobblefern-service: " + warning + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  // Bound only now that the node has started, and so listed every job it
  // resumed from its outbox: a front end that connects again after a
  // restart (`wf send` following its transfer) never finds a job still
  // waiting in the outbox missing from the node's answers.
  auto socket = ServiceSocket::bind(runtime.executor(), std::move(config.socket_path));
  if (!socket) {
    co_await stop_node(node);
    co_return std::move(socket).error();
  }
  co_await serve_clients(node, std::move(*socket), std::move(stop));
  co_return ok_status();
}

asio::awaitable<Status> run_service_program(RuntimeHandle runtime, ServiceConfig config) {
  CancellationToken stop;
  // Registered here, before anything starts: a signal never finds the
  // program without its handler.
  asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
  TaskHandle<void> watcher = runtime.spawn(stop_on_signal(signals, stop));
  Status result = co_await run_service(runtime, std::move(config), stop);
  stop.cancel();
  co_await watcher.join();
  co_return result;
}

}  // namespace wf
