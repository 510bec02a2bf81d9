// The service's server in this process, with a plain blocking client on its
// socket: the socket's file and modes, answers matched by id, events to
// every client, and quit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "flood_socket.h"
#include "ipc/request.h"
#include "ipc/scripted_server.h"
#include "ipc/server_msg.h"
#include "node/node_fixture.h"
#include "service/service.h"
#include "service_probe.h"
#include "store/chat_entry.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

using testing::connect_to;
using testing::flood_without_reading;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using namespace testing_support;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A blocking client that speaks the service's lines (over the scripted
// server's line reader and writer, which serve either side).
class Client {
 public:
  explicit Client(const std::string& path) : fd_(connect_to(path)), conn_(fd_) {}

  bool connected() const { return fd_ >= 0; }

  void send_raw(const std::string& text) { conn_.write(text); }
  void send(std::uint64_t id, const Request& request) {
    std::string line;
    append_request_line(line, id, request);
    send_raw(line);
  }
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // The next line the service sends; nothing at the end of the connection.
  std::optional<std::string> line() { return conn_.read_line(); }

  // The answer to request `id` (a reply or an error), in whatever order
  // the answers come; events that come first are kept for next_event().
  std::optional<ServerMsg> answer(std::uint64_t id) {
    for (;;) {
      if (auto it = answers_.find(id); it != answers_.end()) {
        ServerMsg msg = std::move(it->second);
        answers_.erase(it);
        return msg;
      }
      auto text = line();
      if (!text) return std::nullopt;
      auto msg = server_msg_from_json(*text);
      if (!msg) {
        ADD_FAILURE() << "unreadable line: " << *text;
        continue;
      }
      if (auto* e = std::get_if<ServerMsg::Event>(&msg->kind)) {
        events_.push_back(e->event);
      } else if (auto* reply = std::get_if<ServerMsg::Reply>(&msg->kind)) {
        answers_.emplace(reply->id, std::move(*msg));
      } else if (auto* error = std::get_if<ServerMsg::Error>(&msg->kind)) {
        answers_.emplace(error->id, std::move(*msg));
      } else if (auto* update = std::get_if<ServerMsg::Update>(&msg->kind)) {
        updates_.push_back(std::move(update->update));
      } else {
        ADD_FAILURE() << "unexpected line: " << *text;
      }
    }
  }

  // The update statuses that came while waiting for answers, oldest first.
  std::deque<UpdateStatus> take_updates() { return std::exchange(updates_, {}); }

  // The next event of kind K.
  template <class K>
  std::optional<K> next_event() {
    for (;;) {
      while (!events_.empty()) {
        Event e = std::move(events_.front());
        events_.pop_front();
        if (auto* k = std::get_if<K>(&e.kind)) return std::move(*k);
      }
      auto text = line();
      if (!text) return std::nullopt;
      auto msg = server_msg_from_json(*text);
      if (!msg) continue;
      if (auto* e = std::get_if<ServerMsg::Event>(&msg->kind)) events_.push_back(e->event);
    }
  }

 private:
  int fd_;
  testing::ServiceConn conn_;  // owns fd_
  std::deque<Event> events_;
  std::deque<UpdateStatus> updates_;
  std::map<std::uint64_t, ServerMsg> answers_;
};

template <class K>
const K* reply_of(const std::optional<ServerMsg>& msg) {
  if (!msg) return nullptr;
  const auto* reply = std::get_if<ServerMsg::Reply>(&msg->kind);
  return reply ? std::get_if<K>(&reply->ok.kind) : nullptr;
}

std::string error_of(const std::optional<ServerMsg>& msg) {
  if (!msg) return "(connection ended)";
  const auto* error = std::get_if<ServerMsg::Error>(&msg->kind);
  return error ? error->err : "(answered)";
}

TEST(ServiceSocket, MakesAPrivateSocketAndReplacesOnlyAStaleOne) {
  TempDir dir;
  const std::string folder = dir / "run/nested";
  const std::string path = folder + "/wf.sock";
  asio::io_context io;
  {
    auto socket = ServiceSocket::bind(io.get_executor(), path);
    ASSERT_TRUE(socket.ok()) << socket.error().full_text();
    EXPECT_EQ(mode_of(folder) & 0777, 0700u);
    EXPECT_TRUE(S_ISSOCK(mode_of(path)));
    EXPECT_EQ(mode_of(path) & 0777, 0600u);
    EXPECT_TRUE(Client(path).connected());
  }
  EXPECT_EQ(mode_of(path), 0u);  // removed on close

  {
    // The socket of a service that crashed: replaced.
    testing::ScriptedServer crashed(path);
    crashed.stop_listening();
    auto socket = ServiceSocket::bind(io.get_executor(), path);
    ASSERT_TRUE(socket.ok()) << socket.error().full_text();
    EXPECT_TRUE(Client(path).connected());
    // A later socket at the same path is not removed by this one's close.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    testing::ScriptedServer later(path);
    socket->close();
    EXPECT_TRUE(S_ISSOCK(mode_of(path)));
  }

  {
    // A socket that answers is left alone.
    testing::ScriptedServer live(path);
    auto refused = ServiceSocket::bind(io.get_executor(), path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().full_text(), "another program answers on " + path);
    EXPECT_TRUE(Client(path).connected());
  }

  // So is a file that is not a socket.
  write_bytes(path, "keep me");
  auto in_the_way = ServiceSocket::bind(io.get_executor(), path);
  ASSERT_FALSE(in_the_way.ok());
  EXPECT_EQ(in_the_way.error().full_text(), path + " is in the way and is not a socket");
  EXPECT_EQ(read_bytes(path), "keep me");

  // A folder where others could swap the socket is refused, as the front
  // end would refuse the socket.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  auto shared = ServiceSocket::bind(io.get_executor(), folder + "/other.sock");
  ASSERT_FALSE(shared.ok());
  EXPECT_EQ(shared.error().full_text(), folder + " is writable by other users");
  EXPECT_EQ(mode_of(folder + "/other.sock"), 0u);
}

// A node in a temporary data folder, served on its socket by this process.
class ServiceTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    write_config(dir_.path(), "sigma", free_port());
    socket_path_ = dir_ / "wf.sock";
  }
  void TearDown() override {
    stop();
    NodeTest::TearDown();
  }

  void start() {
    RuntimeHandle rt = runtime_->handle();
    node_ = runtime_->block_on(start_test_node(rt, dir_.path()));
    ASSERT_TRUE(node_);
    auto socket = ServiceSocket::bind(rt.executor(), socket_path_);
    ASSERT_TRUE(socket.ok()) << socket.error().full_text();
    served_.emplace(rt.spawn(serve_clients(node_, std::move(*socket), stop_)));
  }

  // Waits until the service has stopped (after quit, or by its token).
  void stop() {
    if (!served_) return;
    stop_.cancel();
    runtime_->block_on(served_->join());
    served_.reset();
  }

  TempDir dir_;
  std::string socket_path_;
  std::shared_ptr<Node> node_;
  CancellationToken stop_;
  std::optional<TaskHandle<void>> served_;
};

TEST_F(ServiceTest, AnswersEveryRequestUnderItsId) {
  start();
  Client client(socket_path_);
  ASSERT_TRUE(client.connected());
  client.send(1, Request::Hello{});
  const auto first = client.answer(1);
  const auto* hello = reply_of<Reply::Snapshot>(first);
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->snapshot.device_id, node_->identity.device_id);
  EXPECT_EQ(hello->snapshot.config.display_name, "sigma");
  EXPECT_EQ(hello->snapshot.update, UpdateStatus{});

  struct Case {
    std::string line;  // sent as it is
    std::uint64_t id;
    std::string error;  // empty: any reply
  };
  const std::string update = std::string(kNoUpdateService);
  const Case cases[] = {
      {R"({"id":2,"req":{"type":"check_for_update"}})", 2, ""},
      {R"({"id":3,"req":{"type":"install_update"}})", 3, update},
      {R"({"id":4,"req":{"type":"send_message","conv":"everyone","text":" "}})", 4,
       "message is empty"},
      // Blank lines and lines that are no request are skipped...
      {"\n   \n"
       R"(not json)"
       "\n"
       R"({"id":5,"req":{"type":"open_window"}})",
       5, ""},
      // ...but a request of an unknown kind is answered under its id.
      {R"({"id":6,"req":{"type":"fly"}})", 6, "could not read the request: unknown variant `fly`"},
      // So is a request followed by text, one that is not UTF-8, and one
      // with a stray byte: whatever follows its id.
      {R"({"id":7,"req":{"type":"open_window"}} and more)", 7, "could not read the request: "},
      {"{\"id\":8,\"req\":{\"type\":\"send_message\",\"conv\":\"everyone\",\"text\":\"\xff\"}}", 8,
       "could not read the request: "},
      {"{\"id\":9,\"req\":{\"type\":\"open_window\"}\x01}", 9, "could not read the request: "},
      {"[19,{\"type\":\"fly\"}]", 19, "could not read the request: "},
      {R"( {"req":{"type":"set_focus","focused":true,"conv":null},"id":18446744073709551615} )",
       18446744073709551615u, ""},
  };
  for (const Case& c : cases) {
    client.send_raw(c.line + "\n");
    auto answer = client.answer(c.id);
    ASSERT_TRUE(answer.has_value()) << c.line;
    if (c.error.empty()) {
      EXPECT_NE(reply_of<Reply::Ok>(answer), nullptr) << c.line << ": " << error_of(answer);
    } else {
      EXPECT_TRUE(error_of(answer).starts_with(c.error)) << c.line << ": " << error_of(answer);
    }
  }

  // The check was accepted and finished at once, with nothing on offer;
  // nothing else sent a status.
  UpdateStatus no_source;
  no_source.error = update;
  EXPECT_THAT(client.take_updates(), ::testing::ElementsAre(no_source));

  // Several requests in flight; each answer under its own id.
  client.send(10, Request::History{"everyone", 5});
  client.send(11, Request::ConnectLink{});
  client.send(12, Request::Hello{});
  const auto link = client.answer(11);
  const auto state = client.answer(12);
  const auto history = client.answer(10);
  EXPECT_NE(reply_of<Reply::Link>(link), nullptr);
  EXPECT_NE(reply_of<Reply::Snapshot>(state), nullptr);
  EXPECT_NE(reply_of<Reply::History>(history), nullptr);
}

TEST_F(ServiceTest, EventsGoToEveryClientAndAClientThatStopsSendingGetsItsAnswers) {
  start();
  Client one(socket_path_), two(socket_path_);
  one.send(1, Request::Hello{});
  two.send(1, Request::Hello{});
  ASSERT_NE(reply_of<Reply::Snapshot>(one.answer(1)), nullptr);
  ASSERT_NE(reply_of<Reply::Snapshot>(two.answer(1)), nullptr);

  one.send(2, Request::SendMessage{"everyone", "to all"});
  one.finish_sending();
  const auto answer = one.answer(2);
  const auto* sent = reply_of<Reply::Entry>(answer);
  ASSERT_NE(sent, nullptr);
  auto seen_by_two = two.next_event<Event::Entry>();
  ASSERT_TRUE(seen_by_two.has_value());
  EXPECT_EQ(seen_by_two->entry, sent->entry);
  auto seen_by_one = one.next_event<Event::Entry>();
  ASSERT_TRUE(seen_by_one.has_value());
  EXPECT_EQ(seen_by_one->entry, sent->entry);
  // Having answered, the service closes the half-closed connection.
  EXPECT_FALSE(one.line().has_value());
}

// A conversation of about 1 MiB of received messages in the data folder.
std::string write_long_history(const std::string& data_dir) {
  const std::string conv = std::string(52, 'c');
  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i) {
    ChatEntry e;
    e.dir = Direction::In;
    e.conv = e.sender_id = conv;
    e.text = "message " + std::to_string(i) + " of a long conversation";
    e.ts = 1733000000000 + i;
    e.mid = "mid-" + std::to_string(i);
    text += chat_entry_line(e) + "\n";
  }
  write_bytes(data_dir + "/chats/" + conv + ".jsonl", text);
  return conv;
}

// A client that sends 20,000 requests (hellos and requests for a history
// of 1 MiB, whose answers are large) and reads none of the answers: the
// service answers a few, then leaves the rest in the socket instead of
// reading them all into its memory, and answers another client meanwhile.
TEST_F(ServiceTest, AClientThatDoesNotReadStopsBeingReadAndDelaysNoOther) {
  start();
  const std::string conv = write_long_history(dir_.path());
  std::string lines;
  for (std::uint64_t id = 1; id <= 20000; ++id) {
    const Request request =
        id % 2 ? Request(Request::Hello{}) : Request(Request::History{conv, 5000});
    append_request_line(lines, id, request);
  }
  const int greedy = connect_to(socket_path_);
  const platform::UniqueFd owned(greedy);
  ASSERT_GE(greedy, 0);
  EXPECT_LT(flood_without_reading(greedy, lines), lines.size());

  Client other(socket_path_);
  other.send(1, Request::Hello{});
  EXPECT_NE(reply_of<Reply::Snapshot>(other.answer(1)), nullptr);
  other.send(2, Request::History{conv, 3});
  const auto history = other.answer(2);
  const auto* h = reply_of<Reply::History>(history);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->entries.size(), 3u);
}

// The same with requests that cost the service nothing: a service busy
// with long histories stops reading for a while anyway, so only cheap
// requests show that it is the held slots that stop it. It takes about
// what the socket holds (one send buffer), where without the bound it
// reads on for megabytes.
TEST_F(ServiceTest, AClientThatDoesNotReadIsReadNoFurtherThanItsSlots) {
  start();
  std::string lines;
  for (std::uint64_t id = 1; lines.size() < (8 << 20); ++id) {
    append_request_line(lines, id, Request::SetFocus{true, std::nullopt});
  }
  const int greedy = connect_to(socket_path_);
  const platform::UniqueFd owned(greedy);
  ASSERT_GE(greedy, 0);
  int send_buffer = 0;
  socklen_t size = sizeof send_buffer;
  ASSERT_EQ(::getsockopt(greedy, SOL_SOCKET, SO_SNDBUF, &send_buffer, &size), 0);
  EXPECT_LT(flood_without_reading(greedy, lines), 2 * static_cast<std::size_t>(send_buffer));
}

// A client that reads nothing while the node publishes far more events
// than its broadcast holds: once the client's socket is full the service
// falls behind, and the line that says how many events the client lost
// comes in their place. The events before it are the first ones, those
// after it the last ones: none is lost beyond the count, none comes twice.
// (On a busy machine the service may fall behind more than once while the
// events are published, before the socket is full: each such line stands
// in place of the events it counts.)
TEST_F(ServiceTest, AClientThatFallsBehindIsToldHowManyEventsItMissedInTheirPlace) {
  start();
  Client client(socket_path_);
  client.send(1, Request::Hello{});
  ASSERT_NE(reply_of<Reply::Snapshot>(client.answer(1)), nullptr);
  // Twice what the socket (its send buffer, the system's default) and the
  // broadcast (1,024 events) hold together.
  const std::string padding(4096, 'x');
  const platform::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM, 0));
  int send_buffer = 0;
  socklen_t size = sizeof send_buffer;
  ASSERT_EQ(::getsockopt(probe.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, &size), 0);
  const std::uint64_t kEvents = 2 * (1024 + static_cast<std::uint64_t>(send_buffer) / 4096);
  for (std::uint64_t i = 0; i < kEvents; ++i) node_->publish_log(std::to_string(i) + padding);

  std::vector<std::string> seen;  // each event's number, and "missed N"
  // The events expected, as the lines that said how many were missed came:
  // from the first on, each such line in place of as many.
  std::vector<std::string> expected;
  std::uint64_t next = 0;
  for (std::uint64_t last = 0; last + 1 < kEvents;) {
    auto text = client.line();
    ASSERT_TRUE(text.has_value()) << "the connection ended after " << seen.size() << " lines";
    auto msg = server_msg_from_json(*text);
    ASSERT_TRUE(msg.ok()) << text->substr(0, 100);
    if (const auto* m = std::get_if<ServerMsg::Missed>(&msg->kind)) {
      seen.push_back("missed " + std::to_string(m->missed));
      expected.push_back(seen.back());
      EXPECT_GT(m->missed, 0u);
      next += m->missed;
      continue;
    }
    const auto* e = std::get_if<ServerMsg::Event>(&msg->kind);
    ASSERT_NE(e, nullptr) << text->substr(0, 100);
    const auto* log = std::get_if<Event::Log>(&e->event.kind);
    ASSERT_NE(log, nullptr) << text->substr(0, 100);
    last = std::stoull(log->message);
    seen.push_back(std::to_string(last));
    expected.push_back(std::to_string(next++));
  }
  EXPECT_NE(std::find_if(seen.begin(), seen.end(),
                         [](const std::string& line) { return line.starts_with("missed "); }),
            seen.end())
      << "no line said that events were missed";
  EXPECT_EQ(next, kEvents);
  const auto differ = std::mismatch(seen.begin(), seen.end(), expected.begin());
  EXPECT_EQ(seen, expected) << "line " << differ.first - seen.begin() << " is "
                            << (differ.first == seen.end() ? "none" : *differ.first) << ", not "
                            << (differ.second == expected.end() ? "none" : *differ.second);
}

TEST_F(ServiceTest, QuitAnswersOkThenStopsInOrder) {
  start();
  Client one(socket_path_), two(socket_path_);
  two.send(1, Request::Hello{});
  ASSERT_NE(reply_of<Reply::Snapshot>(two.answer(1)), nullptr);
  one.send(7, Request::Quit{});
  EXPECT_NE(reply_of<Reply::Ok>(one.answer(7)), nullptr);
  runtime_->block_on(served_->join());
  served_.reset();

  EXPECT_FALSE(one.line().has_value());
  EXPECT_FALSE(two.line().has_value());
  EXPECT_EQ(mode_of(socket_path_), 0u);
  EXPECT_TRUE(node_->shutdown.is_cancelled());
  // The data folder's lock is free again.
  auto again = runtime_->block_on(start_test_node(runtime_->handle(), dir_.path()));
  ASSERT_TRUE(again);
  runtime_->block_on(stop_node(again));
}

TEST_F(ServiceTest, ServiceStartRefusesABusyFolderAndAnUnusableSocket) {
  start();
  RuntimeHandle rt = runtime_->handle();
  ServiceConfig busy{test_options(dir_.path()), dir_ / "other.sock"};
  Status second = runtime_->block_on(run_service(rt, busy, CancellationToken()));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().full_text(), "Wobblefern is already running");
  EXPECT_EQ(mode_of(dir_ / "other.sock"), 0u);
  stop();

  // The node started, the socket could not be bound: the node stops again
  // and releases the folder.
  write_bytes(socket_path_, "");
  ServiceConfig blocked{test_options(dir_.path()), socket_path_};
  Status failed = runtime_->block_on(run_service(rt, blocked, CancellationToken()));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().full_text(), socket_path_ + " is in the way and is not a socket");
  auto again = runtime_->block_on(start_test_node(rt, dir_.path()));
  ASSERT_TRUE(again);
  runtime_->block_on(stop_node(again));
}

}  // namespace
}  // namespace wf
