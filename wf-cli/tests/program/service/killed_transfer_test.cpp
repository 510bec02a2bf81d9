// One `wf send` of a large file and a folder of many small files, while the
// receiving service program is killed with SIGKILL ten times and the sending
// one ten times, each started again on its own data folder at once. Every
// kill comes at a point read from the transfer's state: bytes in the
// receiver's partial file while the large file arrives, lines of its
// done.log while the small files do. At the end every file is there once,
// byte for byte, with no numbered second copy, and neither side keeps a
// resume folder or an outbox job.
//
// The sizes are smaller than a real run's so that the test stays short on a
// busy machine; WF_FULL_KILL_RUN=1 in the environment runs it with a 512 MiB
// file and 2,000 small files.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/two_devices.h"
#include "node/transfer_table.h"
#include "service_programs.h"
#include "transfer/resume_folder.h"
#include "transfer_files.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::connect_when_ready;
using testing::TestDevice;

constexpr int kKillsEach = 10;

struct Sizes {
  std::uint64_t big_file;
  int small_files;
};

Sizes run_sizes() {
  const char* full = std::getenv("WF_FULL_KILL_RUN");
  if (full != nullptr && std::string(full) == "1") return {512ull << 20, 2000};
  return {128ull << 20, 2000};
}

// Who is killed, and at which point of the transfer: a share of the large
// file's bytes, or of the small files.
struct Kill {
  bool receiver;
  bool in_big_file;
  int percent;
};

// Half of each side's kills during the large file, half during the small
// files; in each part the receiver's first, then the sender's, at rising
// points that leave the end (and so the last "ok") alone.
std::vector<Kill> kill_plan() {
  std::vector<Kill> plan;
  for (bool big : {true, false}) {
    // Small files go by in batches, fast: their points stay in the first
    // part, so that what is left outlasts the wait for each point.
    int percent = big ? 5 : 2;
    const int step = big ? 8 : 4;
    for (bool receiver : {true, false}) {
      for (int i = 0; i < kKillsEach / 2; ++i, percent += step)
        plan.push_back({receiver, big, percent});
    }
  }
  return plan;
}

// A folder of `count` files of 1 byte to 8 KiB in 10 subfolders; gives the
// paths relative to the folder.
std::vector<std::string> make_tree(const fs::path& root, int count) {
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%02d/f%05d.bin", i % 10, i);
    fs::create_directories((root / name).parent_path());
    testing::write_random_file(root / name, 1 + (i * 7919) % 8192, 1000 + i);
    files.push_back(name);
  }
  return files;
}

// The files of a received tree, relative to it.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) found.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The files that the receiver's resume folders list as done.
std::size_t files_done(const fs::path& partial) {
  std::size_t done = 0;
  std::error_code ec;
  for (fs::directory_iterator it(partial, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / std::string(kDoneLogName), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    done += parse_done_log(text).size();
  }
  return done;
}

// The row `tid` that the node behind `link` lists, if any; `answered` says
// whether the node answered at all.
asio::awaitable<std::optional<TransferSnapshot>> row_of(IpcConnection& link, std::string tid,
                                                        bool& answered) {
  std::optional<Snapshot> snapshot = co_await testing::snapshot_of(link);
  answered = snapshot.has_value();
  if (!snapshot) co_return std::nullopt;
  for (const TransferSnapshot& t : snapshot->transfers) {
    if (t.tid == tid) co_return t;
  }
  co_return std::nullopt;
}

// Polls until the row `tid` of `link` is in `state`; false after a minute
// (four with `long_wait`).
asio::awaitable<bool> row_reaches(IpcConnection& link, std::string tid, TransferState state,
                                  bool long_wait = false) {
  std::optional<TransferSnapshot> row;
  bool answered = false;
  bool ended_elsewhere = false;
  const bool settled = co_await testing::wait_until(
      [&]() -> asio::awaitable<bool> {
        row = co_await row_of(link, tid, answered);
        ended_elsewhere = row && row->state != state && is_finished(row->state);
        co_return ended_elsewhere || (row && row->state == state);
      },
      long_wait ? 240s : 60s, 20ms);
  if (ended_elsewhere) {
    ADD_FAILURE() << "the transfer ended " << transfer_state_display_name(row->state) << ": "
                  << row->error.value_or("");
    co_return false;
  }
  if (settled) co_return true;
  const std::string last = row        ? std::string(transfer_state_display_name(row->state))
                           : answered ? std::string("not listed")
                                      : std::string("no answer from the service");
  ADD_FAILURE() << "still " << last << " after the wait for " << transfer_state_display_name(state);
  co_return false;
}

// Waits until `value()` reaches `target`, looking every millisecond so that
// a fast transfer is stopped close to its point; false after two minutes.
asio::awaitable<bool> reaches(const std::function<std::uint64_t()>& value, std::uint64_t target) {
  co_return co_await testing::wait_until([&] { return value() >= target; }, 120s, 1ms);
}

testing::DeviceSetup device(std::string name) { return {name, name, true, {}}; }

TEST(KilledTransfer, BothSidesKilledTenTimesLeaveOneExactCopyOfEveryFile) {
  const Sizes sizes = run_sizes();
  TestDevice alpha, beta;
  // Each dials the other whenever it starts, so that a restarted side is
  // met at once rather than at the other's next retry.
  alpha.prepare(device("alpha"), {beta.address()});
  beta.prepare(device("beta"), {alpha.address()});
  testing::TempDir source;
  const fs::path big = fs::path(source.path()) / "big.bin";
  testing::write_random_file(big, sizes.big_file, 7);
  const fs::path tree = fs::path(source.path()) / "tree";
  std::vector<std::string> tree_files = make_tree(tree, sizes.small_files);
  std::sort(tree_files.begin(), tree_files.end());
  const fs::path partial = fs::path(beta.downloads.path()) / kPartialFolderName;

  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime.ok());
  RuntimeHandle rt = runtime.value()->handle();
  alpha.start_service();
  beta.start_service();
  std::optional<testing::RunningProgram> send;
  bool finished = false;
  runtime.value()->block_on([&]() -> asio::awaitable<void> {
    std::optional<IpcConnection> a = co_await connect_when_ready(rt, alpha.dir.path());
    std::optional<IpcConnection> b = co_await connect_when_ready(rt, beta.dir.path());
    CO_ASSERT_TRUE(a && b);
    CO_ASSERT_TRUE(co_await testing::sees_online(*a, beta.id));

    send.emplace(testing::start_program(WF_PROGRAM, {"send", "beta", big.string(), tree.string()},
                                        alpha.env()));
    CO_ASSERT_TRUE(send->started());
    auto first = co_await testing::next_event(
        a->messages, testing_support::is_kind<Event::Transfer>([](const Event::Transfer& t) {
          return t.transfer.dir == Direction::Out;
        }),
        60s);
    CO_ASSERT_TRUE(first);
    const std::string tid = std::get<Event::Transfer>(first->kind).transfer.tid;

    // What the receiver had taken in when the last attempt cut by a kill
    // had ended on both sides.
    std::uint64_t taken_bytes = 0;
    std::size_t taken_files = 0;
    int round = 0;
    for (const Kill& kill : kill_plan()) {
      ++round;
      TestDevice& victim = kill.receiver ? beta : alpha;
      // The side that sees the other one killed.
      IpcConnection& other = kill.receiver ? *a : *b;
      // The kill cuts an attempt that is under way on both sides: a side
      // started again has taken the transfer up again, or the other side
      // would have no attempt of it to end.
      CO_ASSERT_TRUE(co_await row_reaches(other, tid, TransferState::Active, true));
      // Past the point, and past what the receiver had taken in before: the
      // attempt of the sides started again has moved.
      bool reached = false;
      std::uint64_t at = 0;
      if (kill.in_big_file) {
        const std::uint64_t target = std::max<std::uint64_t>(sizes.big_file * kill.percent / 100,
                                                             taken_bytes + (4ull << 20));
        reached = co_await reaches([&] { return at = testing::partial_bytes(partial); }, target);
      } else {
        const std::uint64_t target =
            std::max<std::uint64_t>(1 + sizes.small_files * kill.percent / 100, taken_files + 5);
        reached = co_await reaches([&] { return at = files_done(partial); }, target);
      }
      if (!reached) {
        ADD_FAILURE() << "kill " << round << ": the transfer did not reach its point";
        co_return;
      }
      victim.service->send_signal(SIGKILL);
      victim.service->wait();
      std::cout << "kill " << round << ": " << (kill.receiver ? "receiver" : "sender") << " at "
                << at << (kill.in_big_file ? " bytes\n" : " files\n");
      // The other side sees the end of the connection before this one comes
      // back, so that an offer never meets the transfer it continues. The
      // long wait: a receiver first syncs and saves the files it holds
      // whole, and one that missed the end is ended by its idle limit.
      CO_ASSERT_TRUE(co_await row_reaches(other, tid, TransferState::Interrupted, true));
      // A receiver goes on writing what arrived before its sender was
      // killed until it shows the attempt interrupted: only now is all of
      // it on the disk.
      taken_bytes = testing::partial_bytes(partial);
      taken_files = files_done(partial);
      victim.start_service();
      CO_ASSERT_TRUE(victim.service->started());
      std::optional<IpcConnection>& link = kill.receiver ? b : a;
      link = co_await connect_when_ready(rt, victim.dir.path());
      CO_ASSERT_TRUE(link);
    }
    CO_ASSERT_TRUE(co_await row_reaches(*a, tid, TransferState::Done, true));
    // The receiver clears its resume folder once it has answered the end.
    EXPECT_TRUE(co_await testing::wait_until([&] { return !fs::exists(partial); }, 30s));
    finished = true;
  }());
  // The programs still running are killed as their handles go.
  if (!finished) return;

  // The command followed the transfer through the receiver's restarts and
  // ended when its service went away.
  const testing::ProgramRun run = send->wait();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("will resume"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("the service went away"), std::string::npos) << run.err;

  std::map<std::string, fs::path> received;  // by the end of the local name
  for (const auto& entry : fs::directory_iterator(beta.downloads.path())) {
    const std::string name = entry.path().filename().string();
    received[name.substr(name.rfind("__") + 2)] = entry.path();
  }
  ASSERT_EQ(received.size(), 2u);
  ASSERT_EQ(received.count("big.bin"), 1u);
  ASSERT_EQ(received.count("tree"), 1u);
  EXPECT_TRUE(testing::same_content(received["big.bin"], big));
  // Named apart, so that a second copy ("f00123__2.bin") shows by its name.
  const std::vector<std::string> got = files_under(received["tree"]);
  std::vector<std::string> extra, missing;
  std::set_difference(got.begin(), got.end(), tree_files.begin(), tree_files.end(),
                      std::back_inserter(extra));
  std::set_difference(tree_files.begin(), tree_files.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  EXPECT_EQ(extra, std::vector<std::string>{});
  EXPECT_EQ(missing, std::vector<std::string>{});
  for (const std::string& rel : tree_files) {
    EXPECT_TRUE(testing::same_content(received["tree"] / rel, tree / rel)) << rel;
  }
  EXPECT_TRUE(fs::is_empty(fs::path(alpha.dir.path()) / "outbox"));
}

}  // namespace
}  // namespace wf
