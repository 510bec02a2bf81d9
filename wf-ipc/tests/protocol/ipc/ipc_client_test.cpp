// The client against a scripted service on a Unix socket: hello and what
// comes before its answer, calls answered out of order or with an error,
// answers nobody waits for, skipped lines, the line limit, a service that
// goes away or stops reading, the end of the client's own stream, and the
// checks of who owns the socket.
#include "ipc/ipc_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "async/oneshot.h"
#include "async/race.h"
#include "ipc/scripted_server.h"
#include "ipc/server_msg.h"
#include "ipc/socket_path.h"
#include "ipc/socket_trust.h"

namespace wf {
namespace {

constexpr char kHelloLine[] = R"({"id":1,"req":{"type":"hello","role":"cli"}})";

Snapshot test_snapshot() {
  Snapshot s;
  s.device_id = "abcdefghijklmnopqrstuvwxyz";
  s.fingerprint = "abcd-efgh-ijkl";
  s.version = "2.0.0";
  s.tcp_port = 47821;
  s.unread["everyone"] = 3;
  return s;
}

Event log_event(std::string message) { return Event::Log{std::move(message)}; }

std::string event_line(const Event& e) {
  std::string line;
  append_event_line(line, e);
  return line;
}

// A message as the line the service wrote for it ("closed" for the end), so
// that what the queue gives compares with what was sent.
std::string line_of(const BackendMsg& msg) {
  std::string line;
  if (auto* e = std::get_if<BackendMsg::Event>(&msg.kind)) append_event_line(line, *e->event);
  if (auto* u = std::get_if<BackendMsg::Ui>(&msg.kind)) append_ui_line(line, u->command);
  if (auto* u = std::get_if<BackendMsg::Update>(&msg.kind)) append_update_line(line, u->status);
  if (auto* m = std::get_if<BackendMsg::Missed>(&msg.kind)) append_missed_line(line, m->count);
  if (std::holds_alternative<BackendMsg::Closed>(msg.kind)) line = "closed";
  return line;
}

// A small runtime for the client; the test thread plays the service.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    auto rt = Runtime::create(2, 1);
    if (!rt) throw std::runtime_error(rt.error().full_text());
    rt_ = std::move(rt).value();
  }

  TaskHandle<Result<IpcConnection>> connect_async(const std::string& data_dir) {
    return rt_->handle().spawn(ipc_connect(rt_->handle(), data_dir, ClientRole::Cli));
  }
  TaskHandle<Result<Reply>> call(const IpcClient& client, Request request) {
    return rt_->handle().spawn(ipc_call(client, std::move(request)));
  }
  // Waits for the end of `task` and gives its value. A task that does not
  // end within a minute fails the test instead of holding it up for ever.
  template <class T>
  T finish(TaskHandle<T> task) {
    auto joined = rt_->block_on(race(task.join(), kPatience));
    if (!joined.finished()) throw std::runtime_error("task still running after a minute");
    std::optional<T>& value = joined.value();
    if (!value) throw std::runtime_error("task aborted");
    return std::move(*value);
  }
  std::string next_message(QueueReceiver<BackendMsg>& messages) {
    auto got = rt_->block_on(race(messages.recv(), kPatience));
    if (!got.finished()) return "no message within a minute";
    std::optional<BackendMsg>& msg = got.value();
    return msg ? line_of(*msg) : "queue ended without Closed";
  }

  // Generous: a test moves up to 64 MiB through a socket on a machine that
  // may be busy with other work.
  static constexpr std::chrono::seconds kPatience{60};

  std::unique_ptr<Runtime> rt_;
};

// A service at the socket of a temporary data folder.
class IpcClientTest : public ClientTest {
 protected:
  IpcClientTest() : server_(socket_path(dir_.path())) {}

  // A connection whose hello the service answered with test_snapshot().
  std::pair<IpcConnection, testing::ServiceConn> connect() {
    auto connecting = connect_async(dir_.path());
    testing::ServiceConn service = server_.accept();
    EXPECT_EQ(service.read_line(), kHelloLine);
    std::string answer;
    append_reply_line(answer, 1, Reply::Snapshot{test_snapshot()});
    service.write(answer);
    Result<IpcConnection> conn = finish(std::move(connecting));
    if (!conn) throw std::runtime_error(conn.error().full_text());
    return {std::move(conn).value(), std::move(service)};
  }

  testing::SocketDir dir_;
  testing::ScriptedServer server_;
};

TEST_F(IpcClientTest, HelloGivesTheSnapshotAndQueuesWhatCameBefore) {
  auto connecting = connect_async(dir_.path());
  testing::ServiceConn service = server_.accept();
  EXPECT_EQ(service.read_line(), kHelloLine);

  UpdateStatus status;
  status.checking = true;
  std::string before[3];
  append_event_line(before[0], log_event("early"));
  append_ui_line(before[1], UiCommand::ShowReceive);
  append_update_line(before[2], status);
  std::string answer;
  append_reply_line(answer, 1, Reply::Snapshot{test_snapshot()});
  service.write(before[0] + before[1] + before[2] + answer);

  Result<IpcConnection> conn = finish(std::move(connecting));
  ASSERT_TRUE(conn.ok()) << conn.error().full_text();
  EXPECT_EQ(conn->snapshot, test_snapshot());
  for (const std::string& line : before) EXPECT_EQ(next_message(conn->messages), line);
}

// The count of events the service could not deliver takes its place among
// the events, so that a front end knows what it learned before the gap and
// what after.
TEST_F(IpcClientTest, MissedEventsAreQueuedInTheirPlaceAmongTheEvents) {
  auto [conn, service] = connect();
  std::string lines[4];
  append_event_line(lines[0], log_event("before the gap"));
  append_missed_line(lines[1], 1025);
  append_event_line(lines[2], log_event("after the gap"));
  append_missed_line(lines[3], UINT64_MAX);
  // An event line that also says "missed" is an event.
  const std::string event_first = R"({"missed":3,"event":{"type":"log","message":"x"}})"
                                  "\n";
  service.write(lines[0] + lines[1] + lines[2] + event_first + lines[3]);
  for (const std::string& line :
       {lines[0], lines[1], lines[2], event_line(log_event("x")), lines[3]}) {
    EXPECT_EQ(next_message(conn.messages), line);
  }
}

TEST_F(IpcClientTest, HelloFailsWithoutASnapshot) {
  struct Case {
    const char* what;
    std::string answer;  // written after reading hello; then the service closes
    std::string expected;
  };
  std::string error_answer, ok_answer;
  append_error_line(error_answer, 1, "x");
  append_reply_line(ok_answer, 1, Reply{});
  const Case cases[] = {
      {"an error answer", error_answer, "x"},
      {"another reply", ok_answer, "unexpected reply to hello"},
      {"the service closes first", "", std::string(kServiceWentAway)},
  };
  for (const Case& c : cases) {
    auto connecting = connect_async(dir_.path());
    testing::ServiceConn service = server_.accept();
    EXPECT_EQ(service.read_line(), kHelloLine) << c.what;
    service.write(c.answer);
    if (c.answer.empty()) service.close();
    Result<IpcConnection> conn = finish(std::move(connecting));
    ASSERT_FALSE(conn.ok()) << c.what;
    EXPECT_EQ(conn.error().message(), c.expected) << c.what;
  }
}

TEST_F(IpcClientTest, AnswersReachTheirCallsInAnyOrder) {
  auto [conn, service] = connect();
  auto history = call(conn.client, Request::History{"a", 5});
  auto mark = call(conn.client, Request::MarkRead{"b"});
  auto send = call(conn.client, Request::SendMessage{"c", ""});

  // The calls run in parallel, so their lines come in any order.
  std::map<std::string, std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    std::optional<std::string> line = service.read_line();
    ASSERT_TRUE(line);
    Result<RequestLine> request = request_line_from_json(*line);
    ASSERT_TRUE(request.ok()) << *line;
    ids[std::string(request_tag(request->req))] = request->id;
  }
  const std::set<std::uint64_t> distinct = {ids["history"], ids["mark_read"], ids["send_message"]};
  EXPECT_EQ(distinct, (std::set<std::uint64_t>{2, 3, 4}));

  ChatEntry entry;
  entry.conv = "a";
  entry.text = "hi";
  std::string lines;
  append_reply_line(lines, ids["mark_read"], Reply{});
  append_event_line(lines, log_event("between"));
  append_reply_line(lines, 99, Reply::Count{7});  // nobody waits for 99
  lines += "\n \t \n";
  lines += R"({"event":{"type":"bye"}})"
           "\n";  // a kind this client does not know
  lines += "not json\n";
  append_error_line(lines, ids["send_message"], "message is empty");
  append_reply_line(lines, ids["history"], Reply::History{{entry}});
  append_ui_line(lines, UiCommand::Raise);
  service.write(lines);

  Result<Reply> marked = finish(std::move(mark));
  ASSERT_TRUE(marked.ok()) << marked.error().message();
  EXPECT_EQ(*marked, Reply{});
  Result<Reply> sent = finish(std::move(send));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "message is empty");
  Result<Reply> entries = finish(std::move(history));
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  EXPECT_EQ(*entries, Reply(Reply::History{{entry}}));

  EXPECT_EQ(next_message(conn.messages), event_line(log_event("between")));
  std::string raise;
  append_ui_line(raise, UiCommand::Raise);
  EXPECT_EQ(next_message(conn.messages), raise);
}

TEST_F(IpcClientTest, ServiceGoingAwayFailsWaitingAndLaterCalls) {
  auto [conn, service] = connect();
  auto waiting = call(conn.client, Request::ConnectLink{});
  ASSERT_TRUE(service.read_line());
  service.write(event_line(log_event("last words")));
  service.close();

  Result<Reply> answer = finish(std::move(waiting));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), kServiceWentAway);
  EXPECT_EQ(next_message(conn.messages), event_line(log_event("last words")));
  EXPECT_EQ(next_message(conn.messages), "closed");

  // Nothing can answer any more, so a new call must not wait.
  Result<Reply> late = finish(call(conn.client, Request::Quit{}));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), kServiceWentAway);
}

TEST_F(IpcClientTest, ServiceThatStopsReadingEndsTheConnection) {
  auto [conn, service] = connect();
  service.stop_reading();
  // The write fails with a broken pipe; a SIGPIPE would end this test
  // program instead.
  Result<Reply> answer = finish(call(conn.client, Request::Quit{}));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), kServiceWentAway);
  EXPECT_EQ(next_message(conn.messages), "closed");
}

// A line the client cannot read ends the connection for both sides: the
// service sees the end of the client's stream at once, although the
// client itself is still there.
TEST_F(IpcClientTest, ALineThatDoesNotReadEndsTheConnectionForTheServiceToo) {
  auto [conn, service] = connect();
  service.write("\"\xFF\"\n");
  EXPECT_EQ(next_message(conn.messages), "closed");
  EXPECT_EQ(service.read_line(std::chrono::seconds(5)), std::nullopt);
}

TEST_F(IpcClientTest, LineLimitIs64MiBWithItsLineEnd) {
  auto [conn, service] = connect();
  auto waiting = call(conn.client, Request::ConnectLink{});
  ASSERT_TRUE(service.read_line());

  const std::string padded = event_line(log_event("padded"));
  std::string longest = padded.substr(0, padded.size() - 1);
  longest.append(kMaxServerLine - 1 - longest.size(), ' ');
  longest += '\n';
  ASSERT_EQ(longest.size(), kMaxServerLine);
  service.write(longest);
  EXPECT_EQ(next_message(conn.messages), padded);

  std::string too_long(kMaxServerLine, 'x');
  too_long += '\n';
  service.write(too_long);
  Result<Reply> answer = finish(std::move(waiting));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), kServiceWentAway);
  EXPECT_EQ(next_message(conn.messages), "closed");
}

TEST_F(IpcClientTest, DroppingTheClientEndsItsStream) {
  auto [conn, service] = connect();
  auto answered = call(conn.client, Request::MarkRead{"a"});
  ASSERT_TRUE(service.read_line());
  std::string ok;
  append_reply_line(ok, 2, Reply{});
  service.write(ok);
  EXPECT_TRUE(finish(std::move(answered)).ok());
  { IpcConnection gone = std::move(conn); }
  EXPECT_EQ(service.read_line(), std::nullopt);
}

// A socket the client does not trust counts as no service at all; a
// connection that fails gives the system's error.
TEST_F(ClientTest, ConnectFailsWithoutATrustedListeningSocket) {
  struct Case {
    const char* what;
    bool listen;  // a service socket at the data folder's socket path
    std::function<void(const std::string& dir, testing::ScriptedServer* server)> setup;
    std::string expected;
  };
  const Case cases[] = {
      {"folder writable by others", true,
       [](const std::string& dir, testing::ScriptedServer*) {
         ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
       },
       std::string(kServiceNotRunning)},
      {"no socket", false, [](const std::string&, testing::ScriptedServer*) {},
       "No such file or directory (os error 2)"},
      {"nobody listens", true,
       [](const std::string&, testing::ScriptedServer* server) { server->stop_listening(); },
       "Connection refused (os error 111)"},
  };
  for (const Case& c : cases) {
    testing::SocketDir dir;
    std::optional<testing::ScriptedServer> server;
    if (c.listen) server.emplace(socket_path(dir.path()));
    c.setup(dir.path(), server ? &*server : nullptr);
    Result<IpcConnection> conn = finish(connect_async(dir.path()));
    ASSERT_FALSE(conn.ok()) << c.what;
    EXPECT_EQ(conn.error().message(), c.expected) << c.what;
    if (server) {
      EXPECT_FALSE(server->has_waiting_client()) << c.what;
    }
  }
}

// The reader alone on one end of a socket pair, to see why it ended.
TEST_F(ClientTest, ReaderEndsAtTheEndOfStreamOrOnABadLine) {
  const std::string event = event_line(log_event("e"));
  struct Case {
    const char* what;
    std::string bytes;  // all the service writes before closing
    std::string end;    // the reader's error; "" for a plain end
    int events;         // queued before Closed
  };
  const Case cases[] = {
      {"last line without a line end", event + event.substr(0, event.size() - 1), "", 2},
      {"not UTF-8", event + "\"\xFF\"\n" + event, "stream did not contain valid UTF-8", 1},
      {"over the limit before its line end", event + std::string(kMaxServerLine + 1, 'x'),
       "message too large", 1},
  };
  for (const Case& c : cases) {
    testing::SocketPair pair;
    LocalSocket reading(rt_->handle().executor());
    reading.assign(asio::local::stream_protocol(), pair.take(0));
    auto pending = std::make_shared<PendingCalls>();
    auto [slot, answer] = make_oneshot<PendingCalls::Answer>();
    ASSERT_TRUE(pending->insert(7, std::move(slot)));
    auto [messages_tx, messages] = make_queue<BackendMsg>();
    auto reader =
        rt_->handle().spawn(ipc_reader(std::move(reading), pending, std::move(messages_tx)));

    // Joined on every path, a failed wait below included.
    std::jthread service([fd = pair.take(1), &c] { testing::ServiceConn(fd).write(c.bytes); });
    Status end = finish(std::move(reader));
    service.join();

    EXPECT_EQ(end.ok() ? "" : end.error().message(), c.end) << c.what;
    for (int i = 0; i < c.events; ++i) EXPECT_EQ(next_message(messages), event) << c.what;
    EXPECT_EQ(next_message(messages), "closed") << c.what;
    EXPECT_FALSE(rt_->block_on(answer.recv()).has_value()) << c.what;  // no answer came
    EXPECT_FALSE(pending->insert(8, make_oneshot<PendingCalls::Answer>().first)) << c.what;
  }
}

}  // namespace
}  // namespace wf
