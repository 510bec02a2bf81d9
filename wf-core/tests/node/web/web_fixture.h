// Helpers for tests of the browser upload server: a node whose server runs
// with short limits and a download folder of its own, and a raw HTTP
// client on the loopback network that sends exactly the bytes a test
// writes (from 127.0.0.1, or from another loopback address to stand for
// another device).
#pragma once

#include <filesystem>
#include <string>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "node/node_fixture.h"
#include "node/requests.h"
#include "web/session.h"

namespace wf::testing_support {

inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// One connection to the server, driven step by step.
class RawClient {
 public:
  explicit RawClient(asio::any_io_executor ex) : socket_(ex) {}

  // Connects from `from` (any port); a `receive_buffer` above 0 shrinks the
  // client's receive buffer first, so that a client that does not read
  // soon holds up the server's writes.
  asio::awaitable<bool> connect(std::uint16_t port,
                                asio::ip::address_v4 from = asio::ip::address_v4::loopback(),
                                int receive_buffer = 0) {
    asio::error_code ec;
    socket_.open(asio::ip::tcp::v4(), ec);
    if (receive_buffer > 0 && !ec) {
      socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
    }
    if (!ec) socket_.bind(asio::ip::tcp::endpoint(from, 0), ec);
    if (ec) co_return false;
    const asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), port);
    auto [connect_ec] = co_await socket_.async_connect(to, kAsTuple);
    co_return !connect_ec;
  }
  asio::awaitable<bool> send(std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), kAsTuple);
    co_return !ec;
  }
  void close_sending() {
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  // What arrives until the server closes, or until `timeout`.
  asio::awaitable<std::string> read_all(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto got = co_await race(read_some(), deadline);
      if (!got.finished() || got.value() == 0) break;
    }
    co_return std::exchange(received_, {});
  }
  // Whether the server closes the connection within `timeout` (whatever it
  // sent before is dropped).
  asio::awaitable<bool> closed_within(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto got = co_await race(read_some(), deadline);
      if (!got.finished()) co_return false;
      if (got.value() == 0) co_return true;
      received_.clear();
    }
  }
  // What arrives until `marker` has come (kept for later reads past it).
  asio::awaitable<std::string> read_until(
      std::string_view marker, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + timeout;
    while (received_.find(marker) == std::string::npos) {
      auto got = co_await race(read_some(), deadline);
      if (!got.finished() || got.value() == 0) break;
    }
    const std::size_t end = received_.find(marker);
    if (end == std::string::npos) co_return std::exchange(received_, {});
    std::string head = received_.substr(0, end + marker.size());
    received_.erase(0, end + marker.size());
    co_return head;
  }

 private:
  asio::awaitable<std::size_t> read_some() {
    char chunk[65536];
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), kAsTuple);
    if (ec) co_return 0;
    received_.append(chunk, n);
    co_return n;
  }

  asio::ip::tcp::socket socket_;
  std::string received_;
};

// Sends `request` on a new connection from `from` and returns all that
// comes back.
inline asio::awaitable<std::string> exchange(
    std::uint16_t port, std::string request, bool close_sending = false,
    asio::ip::address_v4 from = asio::ip::address_v4::loopback()) {
  RawClient client(co_await asio::this_coro::executor);
  if (!co_await client.connect(port, from)) co_return "(no connection)";
  co_await client.send(request);
  if (close_sending) client.close_sending();
  co_return co_await client.read_all();
}

// The first line of a response, without its CR LF.
inline std::string status_line(std::string_view response) {
  return std::string(response.substr(0, response.find("\r\n")));
}

// The body of a response (after the empty line).
inline std::string body_of(std::string_view response) {
  const std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : std::string(response.substr(end + 4));
}

// The names in a folder, the partial folder left out.
inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A node with the browser upload server running, saving into its own
// download folder.
class WebServerTest : public OneNode {
 protected:
  asio::awaitable<bool> start_server(RuntimeHandle rt, WebServerLimits limits = short_limits()) {
    co_await start(rt);
    if (!node_) co_return false;
    co_return co_await start_serving(limits);
  }

  // The server on the node already started.
  asio::awaitable<bool> start_serving(WebServerLimits limits = short_limits()) {
    node_->state.with([&](Settings& s) { s.config.download_dir = downloads_.path(); });
    node_->web.with([&](WebSession& s) { s.limits = limits; });
    auto answer = co_await handle_request(node_, Request::WebReceiveStart{});
    const auto* started = reply_as<Reply::WebReceive>(answer);
    EXPECT_TRUE(started != nullptr) << error_of(answer);
    if (started == nullptr) co_return false;
    port_ = started->state.port;
    code_ = node_->web.with([](const WebSession& s) { return s.code; });
    co_return true;
  }

  static WebServerLimits short_limits() {
    WebServerLimits l;
    l.head_timeout = std::chrono::milliseconds(1500);
    l.body_read_timeout = std::chrono::milliseconds(1500);
    l.drain_time = std::chrono::milliseconds(500);
    return l;
  }

  std::string upload_request(std::string_view query, std::string_view body,
                             std::string_view extra_headers = "") const {
    return "POST /" + code_ + "/upload?" + std::string(query) + " HTTP/1.1\r\nHost: x\r\n" +
           std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
  }

  std::string download(const std::string& name) const { return downloads_ / name; }
  std::string partial_dir() const { return downloads_ / ".wobblefern-partial"; }

  testing::TempDir downloads_;
  std::uint16_t port_ = 0;
  std::string code_;
};

}  // namespace wf::testing_support
