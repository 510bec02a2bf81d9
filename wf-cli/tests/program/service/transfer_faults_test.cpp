// A fault run: while one service program sends another a 256 MiB file, the
// receiving program is killed with SIGKILL at ten random points of the
// transfer and each time started again on the same data folder. The sender's
// outbox takes the transfer up again once the receiver is back, the receiver
// continues from the bytes it kept, and at the end the received file holds
// exactly the bytes that were sent.
//
// The kill points come from a seeded generator: the seed is printed, and
// WF_FAULT_SEED=<seed> in the environment replays the same points.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cli/two_devices.h"
#include "node/transfer_table.h"
#include "service_programs.h"
#include "transfer/receive_data.h"
#include "transfer/resume_folder.h"
#include "transfer/send.h"
#include "transfer_files.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::call;
using testing::connect_when_ready;
using testing::partial_bytes;
using testing::sees_online;
using testing::TestDevice;
using testing_support::is_kind;
using testing_support::reply_as;

constexpr std::uint64_t kFileSize = 256ull << 20;
constexpr int kKills = 10;

std::uint64_t fault_seed() {
  if (const char* given = std::getenv("WF_FAULT_SEED"); given != nullptr && *given != '\0') {
    return std::strtoull(given, nullptr, 10);
  }
  return std::random_device{}();
}

// One point in each tenth of the span from 1% to 96% of the file, so that
// every kill lands in a later part of the transfer than the one before. The
// last 4% (over 10 MB) leave room to stop even a fast transfer before it
// ends.
std::vector<std::uint64_t> kill_points(std::uint64_t seed) {
  std::mt19937_64 random(seed);
  const std::uint64_t low = kFileSize / 100;
  const std::uint64_t slice = (kFileSize * 95 / 100) / kKills;
  std::vector<std::uint64_t> points;
  for (int i = 0; i < kKills; ++i) points.push_back(low + i * slice + random() % slice);
  return points;
}

testing::DeviceSetup device(std::string name) { return {name, name, true, {}}; }

std::function<bool(const Event&)> transfer_in(const std::string& tid, TransferState state) {
  return is_kind<Event::Transfer>([tid, state](const Event::Transfer& t) {
    return t.transfer.tid == tid && t.transfer.state == state;
  });
}

// How long what the receiver holds may stand still while the transfer goes
// on: a restarted receiver met again, and both sides reading back what it
// holds at the slowest pace a sender allows, and a minute more.
const Clock::duration kStill = read_back_allowance(kFileSize) + 60s;

// Waits until the receiver holds at least `target` bytes, looking every
// millisecond so that a fast transfer is stopped close to its point; false
// once what it holds has stood still for kStill. `lowest` gets the least it
// held meanwhile.
asio::awaitable<bool> holds_at_least(const fs::path& partial, std::uint64_t target,
                                     std::uint64_t& lowest) {
  std::uint64_t held = 0;
  co_return co_await testing::wait_while_moving(
      [&] {
        held = partial_bytes(partial);
        lowest = std::min(lowest, held);
        return held >= target;
      },
      [&] { return held; }, kStill, 1ms);
}

TEST(TransferFaults, ReceiverKilledTenTimesStillGetsTheExactFile) {
  const std::uint64_t seed = fault_seed();
  std::cout << "fault run seed " << seed << " (replay with WF_FAULT_SEED=" << seed << ")\n";
  const std::vector<std::uint64_t> points = kill_points(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  // The receiver dials the sender's address whenever it starts, so that the
  // sender sees it come back at once instead of at its next retry.
  TestDevice alpha, beta;
  alpha.prepare(device("alpha"), {});
  beta.prepare(device("beta"), {alpha.address()});
  testing::TempDir source;
  const fs::path file = fs::path(source.path()) / "big.bin";
  testing::write_random_file(file, kFileSize, seed);
  const fs::path partial = fs::path(beta.downloads.path()) / kPartialFolderName;

  alpha.start_service();
  ASSERT_TRUE(alpha.service->started());
  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime.ok());
  runtime.value()->block_on([&]() -> asio::awaitable<void> {
    RuntimeHandle rt = runtime.value()->handle();
    std::optional<IpcConnection> a = co_await connect_when_ready(rt, alpha.dir.path());
    CO_ASSERT_TRUE(a);
    beta.start_service();
    CO_ASSERT_TRUE(co_await connect_when_ready(rt, beta.dir.path()));
    CO_ASSERT_TRUE(co_await sees_online(*a, beta.id));

    Request send = Request::SendFiles{beta.id, {file.string()}};
    auto reply = co_await call(a->client, std::move(send));
    const auto* started = reply_as<Reply::Transfer>(reply);
    if (started == nullptr) {
      ADD_FAILURE() << "send_files failed: " << testing_support::error_of(reply);
      co_return;
    }
    const std::string tid = started->tid;

    std::uint64_t kept = 0;  // what the receiver held when it was last killed
    for (int round = 0; round < kKills; ++round) {
      // Past the kill point, and past what was kept: a kill only counts once
      // the restarted receiver has taken in new bytes.
      const std::uint64_t target = std::max(points[round], kept + kReceiveBuffer);
      std::uint64_t lowest = kFileSize;
      if (!co_await holds_at_least(partial, target, lowest)) {
        ADD_FAILURE() << "round " << round << ": the transfer stood still before the receiver held "
                      << target << " bytes";
        co_return;
      }
      beta.service->send_signal(SIGKILL);
      beta.service->wait();
      // A restarted receiver continues from its partial file; it never
      // starts the file again.
      EXPECT_GE(lowest, kept) << "round " << round;
      kept = partial_bytes(partial);
      std::cout << "kill " << round + 1 << " at " << kept << " bytes\n";
      CO_ASSERT_TRUE(kept < kFileSize);

      auto interrupted = co_await testing::next_event(
          a->messages, transfer_in(tid, TransferState::Interrupted), 30s);
      CO_ASSERT_TRUE(interrupted);
      beta.start_service();
      CO_ASSERT_TRUE(beta.service->started());
    }

    auto done = co_await testing::next_event_while_moving(
        a->messages, is_kind<Event::Transfer>([&](const Event::Transfer& t) {
          return t.transfer.tid == tid && is_finished(t.transfer.state);
        }),
        [&] { return partial_bytes(partial); }, kStill);
    CO_ASSERT_TRUE(done);
    const TransferSnapshot& last = std::get<Event::Transfer>(done->kind).transfer;
    EXPECT_EQ(last.state, TransferState::Done) << last.error.value_or("");
    // The receiver clears its resume folder once it has answered the end.
    EXPECT_TRUE(co_await testing::wait_until([&] { return !fs::exists(partial); }));
  }());

  EXPECT_TRUE(testing::holds_one_copy_of(beta.downloads.path(), file));
}

}  // namespace
}  // namespace wf
