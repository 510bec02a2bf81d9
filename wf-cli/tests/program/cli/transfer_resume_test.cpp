// A transfer survives the receiving service being killed in the middle of
// a large file: after a restart on the same folders it continues from the
// bytes already on disk, and every digest is checked again at the end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "filenames/received_name.h"
#include "ipc/ipc_client.h"
#include "node/dial.h"
#include "node/node_fixture.h"
#include "node/requests.h"
#include "node/transfer_table.h"
#include "run_program.h"
#include "service_client.h"
#include "store/temp_dir.h"
#include "transfer_files.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::EnvChange;
using testing::partial_bytes;
using testing::RunningProgram;
using testing::same_content;
using testing::TempDir;

constexpr std::uint64_t kFileSize = 192ull << 20;

RunningProgram start_receiver(const std::string& dir) {
  const std::vector<EnvChange> env = {{"WOBBLEFERN_DIR", dir}, {"WF_NO_DISCOVERY", "1"}};
  return testing::start_program(WF_SERVICE_PROGRAM, {}, env);
}

// The receiver's device id, once its service answers.
asio::awaitable<std::string> receiver_id(RuntimeHandle rt, std::string dir) {
  std::optional<IpcConnection> link = co_await testing::connect_when_ready(rt, std::move(dir));
  co_return link ? link->snapshot.device_id : std::string();
}

TEST(TransferResume, ReceiverKilledMidFileResumesFromItsPartialBytes) {
  TempDir sender_dir, receiver_dir, source;
  const std::uint16_t port = testing_support::free_port();
  const std::string downloads = receiver_dir.path() + "/downloads";
  {
    const std::string text =
        "{\"display_name\":\"beta\",\"technical_name\":\"beta\",\"tcp_port\":" +
        std::to_string(port) + ",\"download_dir\":\"" + downloads + "\",\"auto_accept\":true}";
    ASSERT_TRUE(write_file_atomically(receiver_dir.path() + "/config.json", text).ok());
  }
  testing_support::write_config(sender_dir.path(), "alpha", testing_support::free_port());
  const fs::path file = fs::path(source.path()) / "big.bin";
  testing::write_random_file(file, kFileSize, 1);

  std::optional<RunningProgram> receiver(start_receiver(receiver_dir.path()));
  ASSERT_TRUE(receiver->started());
  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime.ok());
  runtime.value()->block_on([&]() -> asio::awaitable<void> {
    RuntimeHandle rt = runtime.value()->handle();
    const std::string beta_id = co_await receiver_id(rt, receiver_dir.path());
    CO_ASSERT_FALSE(beta_id.empty());
    auto alpha = co_await testing_support::start_test_node(rt, sender_dir.path());
    CO_ASSERT_TRUE(alpha);
    testing_support::save_device(*alpha, beta_id,
                                 testing_support::saved_device("beta", "127.0.0.1", port));
    EventReceiver events = alpha->subscribe();

    Request send;
    send.kind = Request::SendFiles{beta_id, std::vector<std::string>(1, file.string())};
    auto reply = co_await handle_request(alpha, std::move(send));
    const auto* started = testing_support::reply_as<Reply::Transfer>(reply);
    CO_ASSERT_TRUE(started);
    const std::string tid = started->tid;

    // Kill the receiver once part of the file is on its disk.
    const fs::path partial = fs::path(downloads) / ".wobblefern-partial";
    const bool some = co_await testing::wait_until([&] { return partial_bytes(partial) > 0; }, 60s);
    CO_ASSERT_TRUE(some);
    ::kill(receiver->pid(), SIGKILL);
    receiver->wait();
    const std::uint64_t kept = partial_bytes(partial);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, kFileSize);

    auto interrupted = co_await testing_support::next_event(
        events, testing_support::is_kind<Event::Transfer>([&](const Event::Transfer& t) {
          return t.transfer.tid == tid && t.transfer.state == TransferState::Interrupted;
        }),
        30s);
    CO_ASSERT_TRUE(interrupted);

    // Same folders, same port; meeting the device again starts the next
    // attempt at once.
    receiver.emplace(start_receiver(receiver_dir.path()));
    CO_ASSERT_TRUE(receiver->started());
    CO_ASSERT_FALSE((co_await receiver_id(rt, receiver_dir.path())).empty());
    const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    // The node may be dialling the device by itself at that moment ("already
    // connecting"): either way a session has to form.
    Status met = co_await connect_peer(at, alpha, beta_id);
    if (!met.ok()) {
      const bool session =
          co_await testing::wait_until([&] { return has_session(*alpha, beta_id); });
      CO_ASSERT_TRUE(session);
    }

    std::optional<std::uint64_t> resumed_from;
    std::optional<TransferSnapshot> last;
    for (;;) {
      auto e = co_await testing_support::next_event(
          events, testing_support::is_kind<Event::Transfer>([&](const Event::Transfer& t) {
            return t.transfer.tid == tid;
          }),
          120s);
      if (!e) break;
      last = std::get<Event::Transfer>(e->kind).transfer;
      if (last->state == TransferState::Active && !resumed_from) resumed_from = last->done_bytes;
      if (is_finished(last->state)) break;
    }
    CO_ASSERT_TRUE(last);
    EXPECT_EQ(last->state, TransferState::Done) << last->error.value_or("");
    // The bytes on the wire after the restart were fewer than the file.
    CO_ASSERT_TRUE(resumed_from);
    EXPECT_GT(*resumed_from, 0u);
    EXPECT_LE(*resumed_from, kept);
    std::string name = "alpha__";  // appended: g++ 12 warns wrongly about +
    name += today_string();
    name += "__big.bin";
    const fs::path received = fs::path(downloads) / name;
    EXPECT_TRUE(same_content(received, file));
    // The receiver clears its resume folder once it has answered the end.
    EXPECT_TRUE(co_await testing::wait_until([&] { return !fs::exists(partial); }));
    co_await stop_node(alpha);
  }());
}

}  // namespace
}  // namespace wf
