// A stand-in for the service program that the real `wf` connects to: the
// test reads each request of the command and answers it, and pushes events,
// one step at a time. It shows exactly what a command prints for each thing
// the node says, whatever the node itself can do.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "ipc/request.h"
#include "ipc/scripted_server.h"
#include "ipc/server_msg.h"
#include "platform/platform.h"
#include "run_program.h"
#include "wait_until.h"

namespace wf::testing {

// How long a command has, once the stand-in has told it all it needs to
// end, to print its verdict and end (it needs a moment): one that still
// runs then fails its test (RunningProgram::wait) instead of hanging it.
inline constexpr std::chrono::milliseconds kCommandEnds{20'000};

class FakeService {
 public:
  // The data folder to give `wf`; the service's socket is in it.
  const std::string& data_dir() const { return dir_.path(); }

  std::vector<EnvChange> env() const {
    return {{"WOBBLEFERN_DIR", dir_.path()}, {"WF_NO_DISCOVERY", "1"}};
  }

  // Waits for the command to connect; one that does not within a minute
  // fails the test.
  void accept() { conn_.emplace(server_.accept()); }

  // Waits for the command `wf` to connect (again), for at most `limit`, and
  // takes the connection in place of the one before; false, with a failure
  // of the test, when it did not connect by then or ended first.
  bool accept_from(const RunningProgram& wf, std::chrono::milliseconds limit = kPatience) {
    bool ended = false;
    block_until(
        [&] {
          if (server_.has_waiting_client()) return true;
          ended = platform::process_has_ended(wf.pid());
          return ended;
        },
        limit);
    if (!server_.has_waiting_client()) {
      if (ended) {
        ADD_FAILURE() << "the command ended without connecting again";
      } else {
        ADD_FAILURE() << "the command did not connect again within " << limit.count() << " ms";
      }
      return false;
    }
    accept();
    return true;
  }

  // Stops listening and leaves the socket file, as a service that crashed:
  // the command's connections are refused.
  void stop_listening() { server_.stop_listening(); }

  // The next request of the command; fails the test at the end of its
  // stream, on a line that does not read, and when none comes within the
  // connection's limit (ServiceConn::read_line).
  std::optional<RequestLine> next_request() {
    if (!conn_ || !conn_->connected()) {
      ADD_FAILURE() << "no request: the command is not connected";
      return std::nullopt;
    }
    std::optional<std::string> line = conn_->read_line();
    if (!line) {
      ADD_FAILURE() << "the command closed the connection";
      return std::nullopt;
    }
    auto request = request_line_from_json(*line);
    EXPECT_TRUE(request.ok()) << *line;
    if (!request) return std::nullopt;
    return std::move(*request);
  }

  // The next request, which must be of kind K; its id and body.
  template <class K>
  std::optional<std::pair<std::uint64_t, K>> expect() {
    std::optional<RequestLine> line = next_request();
    if (!line) return std::nullopt;
    const K* kind = std::get_if<K>(&line->req.kind);
    EXPECT_NE(kind, nullptr) << "got " << request_tag(line->req);
    if (kind == nullptr) return std::nullopt;
    return std::pair{line->id, *kind};
  }

  void reply(std::uint64_t id, Reply reply) { send(ServerMsg::Reply{id, std::move(reply)}); }
  void fail(std::uint64_t id, std::string text) { send(ServerMsg::Error{id, std::move(text)}); }
  void event(Event event) { send(ServerMsg::Event{std::move(event)}); }
  // Tells the command that it missed `count` events.
  void missed(std::uint64_t count) { send(ServerMsg::Missed{count}); }

  // Answers hello with `snapshot`.
  void answer_hello(const Snapshot& snapshot) {
    auto hello = expect<Request::Hello>();
    if (hello) reply(hello->first, Reply::Snapshot{snapshot});
  }

  void close() {
    if (conn_) conn_->close();
  }

 private:
  // Writes `msg` to the command, which must read it within the
  // connection's limit (ServiceConn::write).
  void send(ServerMsg msg) {
    if (!conn_ || !conn_->connected()) {
      ADD_FAILURE() << "nothing sent: the command is not connected";
      return;
    }
    std::string line;
    append_server_line(line, msg);
    conn_->write(line);
  }

  SocketDir dir_;
  ScriptedServer server_{dir_.path() + "/wf.sock"};
  std::optional<ServiceConn> conn_;
};

}  // namespace wf::testing
