// wobblefern-service end to end: two service programs on two temporary
// data folders, driven through the service client as `wf` drives them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ipc/ipc_client.h"
#include "ipc/scripted_server.h"
#include "ipc/socket_path.h"
#include "node/node_fixture.h"
#include "run_program.h"
#include "scoped_env.h"
#include "service_client.h"
#include "service_probe.h"
#include "service_programs.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
using testing::call;
using testing::connect_when_ready;
using testing::lock_is_free;
using testing::next_event;
using testing::RunningProgram;
using testing::start_service;
using testing::TempDir;
using testing_support::error_of;
using testing_support::reply_as;

// Whether the service closed the connection (within 10 s: a service that
// keeps it open fails the test rather than holding it up).
bool is_closed_at_end(QueueReceiver<BackendMsg>& messages, Runtime& rt) {
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    auto got = rt.block_on(race(messages.recv(), deadline));
    if (!got.finished()) return false;
    std::optional<BackendMsg>& msg = got.value();
    if (!msg) return false;
    if (std::holds_alternative<BackendMsg::Closed>(msg->kind)) return true;
  }
}

TEST(ServiceProgram, TwoServicesPairChatAndStopOnQuit) {
  TempDir alpha_dir, beta_dir;
  testing_support::write_config(alpha_dir.path(), "alpha", testing_support::free_port());
  testing_support::write_config(beta_dir.path(), "beta", testing_support::free_port());
  RunningProgram alpha = start_service(alpha_dir.path());
  RunningProgram beta = start_service(beta_dir.path());
  ASSERT_TRUE(alpha.started() && beta.started());

  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime.ok());
  std::optional<IpcConnection> a, b;
  runtime.value()->block_on([&]() -> asio::awaitable<void> {
    RuntimeHandle rt = runtime.value()->handle();
    a = co_await connect_when_ready(rt, alpha_dir.path());
    b = co_await connect_when_ready(rt, beta_dir.path());
    if (!a || !b) co_return;
    const std::string alpha_id = a->snapshot.device_id, beta_id = b->snapshot.device_id;
    EXPECT_EQ(a->snapshot.config.display_name, "alpha");

    std::optional<PeerInfo> peer = co_await testing::add_by_link(*a, *b, "beta");
    if (!peer) co_return;
    EXPECT_EQ(peer->id, beta_id);
    EXPECT_EQ(peer->name, "beta");

    // Named locals: g++ 12 miscompiles a braced temporary inside a co_await
    // expression.
    Request send = Request::SendMessage{beta_id, "hello over two sockets"};
    auto sent_reply = co_await call(a->client, send);
    const auto* sent = reply_as<Reply::Entry>(sent_reply);
    if (sent == nullptr) {
      ADD_FAILURE() << error_of(sent_reply);
      co_return;
    }
    const std::string mid = sent->entry.mid;
    auto received = co_await next_event(b->messages, [&](const Event& e) {
      auto* entry = std::get_if<Event::Entry>(&e.kind);
      return entry != nullptr && entry->entry.mid == mid;
    });
    EXPECT_TRUE(received.has_value());
    if (received) {
      const ChatEntry& in = std::get<Event::Entry>(received->kind).entry;
      EXPECT_EQ(in.conv, alpha_id);
      EXPECT_EQ(in.sender_name, "alpha");
      EXPECT_EQ(in.text, "hello over two sockets");
    }
    auto delivered = co_await next_event(a->messages, [&](const Event& e) {
      auto* d = std::get_if<Event::Delivered>(&e.kind);
      return d != nullptr && d->mid == mid && d->conv == beta_id;
    });
    EXPECT_TRUE(delivered.has_value());

    Request from_alpha = Request::History{alpha_id, 10};
    auto beta_history = co_await call(b->client, from_alpha);
    const auto* in_beta = reply_as<Reply::History>(beta_history);
    EXPECT_TRUE(in_beta != nullptr && in_beta->entries.size() == 1 &&
                in_beta->entries[0].mid == mid);
    Request to_beta = Request::History{beta_id, 10};
    auto alpha_history = co_await call(a->client, to_beta);
    const auto* in_alpha = reply_as<Reply::History>(alpha_history);
    EXPECT_TRUE(in_alpha != nullptr && in_alpha->entries.size() == 1 &&
                in_alpha->entries[0].delivered);

    for (IpcConnection* c : {&*a, &*b}) {
      Request quit_request = Request::Quit{};
      auto quit = co_await call(c->client, std::move(quit_request));
      EXPECT_TRUE(reply_as<Reply::Ok>(quit) != nullptr);
    }
  }());

  // Each service closes its clients and ends by itself.
  for (std::optional<IpcConnection>* c : {&a, &b}) {
    if (*c) {
      EXPECT_TRUE(is_closed_at_end((*c)->messages, **runtime));
    }
  }
  for (RunningProgram* program : {&alpha, &beta}) {
    testing::ProgramRun run = program->wait();
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
  }
  for (const TempDir* dir : {&alpha_dir, &beta_dir}) {
    struct stat st {};
    EXPECT_NE(::lstat(socket_path(dir->path()).c_str(), &st), 0);
    EXPECT_TRUE(lock_is_free(dir->path()));
  }
}

TEST(ServiceProgram, RefusesABusyFolderAndStopsInOrderOnSigterm) {
  TempDir dir;
  testing_support::write_config(dir.path(), "gamma", testing_support::free_port());
  RunningProgram service = start_service(dir.path());
  ASSERT_TRUE(service.started());
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime.ok());
  std::optional<IpcConnection> c =
      runtime.value()->block_on(connect_when_ready(runtime.value()->handle(), dir.path()));
  ASSERT_TRUE(c.has_value());

  // The folder is locked: a second service gives up at once, and leaves the
  // first one's socket alone.
  testing::ProgramRun second = start_service(dir.path()).wait();
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(second.err, "wobblefern-service: Wobblefern is already running\n");
  struct stat st {};
  EXPECT_EQ(::lstat(socket_path(dir.path()).c_str(), &st), 0);

  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  EXPECT_TRUE(is_closed_at_end(c->messages, **runtime));
  testing::ProgramRun run = service.wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(::lstat(socket_path(dir.path()).c_str(), &st), 0);
  EXPECT_TRUE(lock_is_free(dir.path()));
}

// Starts the service program on `dir` and waits until it answers (the
// connection) or says why it stopped (nothing; its words are in err()).
std::optional<IpcConnection> start_and_connect(RunningProgram& service, Runtime& rt,
                                               const std::string& dir) {
  std::optional<IpcConnection> link;
  // Each look waits up to 20 ms for the service's words, so no pause is
  // needed between looks.
  const bool settled = testing::block_until(
      [&] {
        auto connected = rt.block_on(ipc_connect(rt.handle(), dir, ClientRole::Cli));
        if (connected) link = std::move(*connected);
        return link || service.wait_for_output("\n", 20, /*from_err=*/true);
      },
      60s, 0ms);
  if (!settled) ADD_FAILURE() << "the service neither answered nor stopped";
  return link;
}

// A data folder whose path is too long for a socket address, so that its
// socket goes into a shared temporary folder: TMPDIR, for this process and
// the service alike, set to a sticky folder that anyone may write to, as
// /tmp is.
struct LongFolderAndSharedTemporaryFolder {
  LongFolderAndSharedTemporaryFolder() {
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    testing_support::write_config(dir, "long", testing_support::free_port());
    EXPECT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    env.set("TMPDIR", shared.path());
    env.set("XDG_RUNTIME_DIR", std::nullopt);
  }

  TempDir root;
  const std::string dir = root / std::string(100, 'd');
  testing::SocketDir shared;
  testing::ScopedEnv env;
  // The user's own folder for the socket, inside the shared one.
  const std::string mine = shared.path() + "/wf-" + std::to_string(::getuid());
};

// A live socket that another user planted in the shared folder under the
// name derived from the data folder does not keep the service from
// starting: the socket lies in a folder of the user's own, made private. A
// folder of that name that belongs to another user is not used.
TEST(ServiceProgram, AnotherUsersSocketInTheSharedFolderDoesNotKeepItFromStarting) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user here";
  LongFolderAndSharedTemporaryFolder folders;
  const std::string& dir = folders.dir;
  const testing::SocketDir& shared = folders.shared;
  const std::string& mine = folders.mine;

  const std::string name = socket_path(dir).substr(socket_path(dir).rfind('/') + 1);
  ASSERT_TRUE(name.starts_with("wf-") && name.ends_with(".sock")) << name;
  testing::ScriptedServer planted(shared.path() + "/" + name);
  ASSERT_EQ(::lchown(planted.path().c_str(), 65534, 65534), 0);

  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime.ok());
  {
    RunningProgram service = start_service(dir);
    std::optional<IpcConnection> c = start_and_connect(service, **runtime, dir);
    ASSERT_TRUE(c.has_value()) << service.err();
    struct stat st {};
    ASSERT_EQ(::lstat(mine.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    Request quit = Request::Quit{};
    EXPECT_TRUE(runtime.value()->block_on(call(c->client, std::move(quit))).ok());
    EXPECT_EQ(service.wait().exit_status, 0);
  }

  // The user's folder taken by another user first.
  ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  RunningProgram service = start_service(dir);
  EXPECT_FALSE(start_and_connect(service, **runtime, dir).has_value());
  testing::ProgramRun run = service.wait();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "wobblefern-service: " + mine + " belongs to another user\n");
}

// The user's folder in a shared temporary folder planted first as another
// user's link to a folder the service would take (one of the user's own).
// In a sticky folder that user may point the link elsewhere at any time,
// and `wf` would then find no service while it runs. The service refuses
// the link with the reason and puts nothing where it leads.
TEST(ServiceProgram, AnotherUsersLinkAtTheUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user here";
  LongFolderAndSharedTemporaryFolder folders;
  const std::string& dir = folders.dir;
  const std::string& mine = folders.mine;
  testing::SocketDir elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), mine.c_str()), 0);
  ASSERT_EQ(::lchown(mine.c_str(), 65534, 65534), 0);

  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime.ok());
  RunningProgram service = start_service(dir);
  std::optional<IpcConnection> c = start_and_connect(service, **runtime, dir);
  EXPECT_FALSE(c.has_value());
  if (service.err().empty()) service.send_signal(SIGTERM);  // it runs on: end it
  testing::ProgramRun run = service.wait();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err,
            "wobblefern-service: " + mine + " is a symbolic link that belongs to another user\n");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  EXPECT_EQ(std::filesystem::read_symlink(mine), elsewhere.path());
}

}  // namespace
}  // namespace wf
