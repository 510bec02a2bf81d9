/*
 * Accepts browser connections and answers one request on each. web_accept_loop admits a socket
 * through ClientLimits and spawns handle_web_connection for it, so a slow browser does not hold up
 * the next accept. The handler reads the head under a deadline, turns away shut-out addresses,
 * then compares the path with the session's current code to choose the answer. The connections of
 * one accept loop share its ClientLimits object, and a new server start makes a new one.
 */
#include "web/server.h"

#include <chrono>

#include "platform/tcp_listener.h"
#include "web/http_head.h"
#include "web/http_response.h"
#include "web/pages.h"
#include "web/session.h"
#include "web/upload.h"
#include "web/web_host.h"

namespace wf {

namespace {

// Keeps a lasting accept error, such as running out of file descriptors, from turning the accept
// loop into a busy loop.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};

constexpr std::string_view kTooManyTries =
    "Too many wrong addresses from this device. Try again in a few minutes.";

struct Target {
  std::string_view path;
  std::string_view query;  // empty without "?"
};

// Cuts at the first question mark: "/ab12c/upload?name=a.txt" gives the path "/ab12c/upload" and
// the query "name=a.txt". Both are views into the argument, so its text must outlive the result.
Target split_target(std::string_view target) {
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return {target, {}};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

}  // namespace

asio::awaitable<void> web_accept_loop(asio::ip::tcp::acceptor listener,
                                      std::shared_ptr<WebHost> node, CancellationToken stop,
                                      WebServerLimits limits) {
  auto clients = std::make_shared<ClientLimits>(limits);
  for (;;) {
    auto accepted = co_await race(accept_connection(listener), stop);
    // Not finished means that `stop` won the race; a failed accept does finish and is handled
    // below.
    if (!accepted.finished()) break;
    if (!accepted.value()) {
      co_await sleep_for(kAcceptErrorPause);
      continue;
    }
    asio::ip::tcp::socket socket = std::move(*accepted.value());
    asio::error_code ec;
    const asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) continue;  // already gone
    std::optional<ConnectionSlot> slot = clients->open_connection(peer.address(), stop);
    if (!slot) continue;  // over the bounds: the socket closes here
    node->spawn(
        handle_web_connection(std::move(socket), peer, node, stop, clients, std::move(*slot)));
  }
  // The listener closes here, releasing the port.
}

asio::awaitable<void> handle_web_connection(asio::ip::tcp::socket socket,
                                            asio::ip::tcp::endpoint peer,
                                            std::shared_ptr<WebHost> node, CancellationToken stop,
                                            std::shared_ptr<ClientLimits> limits,
                                            ConnectionSlot slot) {
  const WebServerLimits& figures = limits->limits();
  const auto deadline = Clock::now() + figures.head_timeout;
  std::optional<RequestHead> head =
      co_await read_request_head(socket, peer, deadline, slot.dropped());
  if (!head || !slot.head_arrived()) co_return;

  // Checked before the path is looked at, so a shut-out address gets the 429 even with the right
  // code.
  if (limits->is_shut_out(peer.address(), Clock::now())) {
    co_await write_response(socket, "429 Too Many Requests", kPlainText, kTooManyTries,
                            figures.response_write_timeout);
    co_return;
  }

  // Read even after a stop: a request whose head was complete is answered.
  std::string base = "/";
  // Copied under the lock, as a new start can replace the code meanwhile; the request is routed by
  // this one copy.
  base += node->web_session().with([](const WebSession& s) { return s.code; });
  const Target target = split_target(head->target);

  if ((head->method == "GET" || head->method == "HEAD") &&
      (target.path == base || target.path == base + "/")) {
    const std::string page = upload_page(node->display_name(), base);
    co_await write_response(socket, "200 OK", kHtml, page, figures.response_write_timeout);
  } else if (head->method == "POST" && target.path == base + "/upload") {
    co_await handle_upload(socket, std::move(*head), target.query, node, stop, figures);
  } else if (limits->note_wrong_code(peer.address(), Clock::now(),
                                     is_code_guess(target.path, base.substr(1))) ==
             WrongCodeAnswer::Refused) {
    co_await write_response(socket, "429 Too Many Requests", kPlainText, kTooManyTries,
                            figures.response_write_timeout);
  } else {
    co_await write_response(socket, "404 Not Found", kHtml, kNothingHerePage,
                            figures.response_write_timeout);
  }
}

}  // namespace wf
