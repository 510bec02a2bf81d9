// Files that can no longer be sent as they were scanned, with real service
// programs on 127.0.0.1, "alpha" sending to "beta":
//   - a file that became a FIFO, or was cut short, after the scan ends the
//     transfer for good on alpha at once, and beta learns why: its row ends
//     with alpha's reason, not as interrupted, and it keeps nothing for a
//     resume; the next transfer and `wf service stop` go as usual;
//   - a file whose reads never return (on a file system that hangs) holds
//     its transfer only until it is cancelled, which frees its sending slot,
//     and the service stops all the same: its process ends once the stuck
//     reads let go, and until then the data folder stays locked and
//     `wf service stop` does not say "stopped";
//   - however many reads hang so, more than the service has threads for
//     file work, it still sends and receives other files and answers, and
//     `wf service stop`, which cannot end its process then, says so after
//     its minute.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/two_devices.h"
#include "node/transfer_table.h"
#include "platform/platform.h"
#include "platform/process_status.h"
#include "service_probe.h"
#include "service_programs.h"
#include "transfer/resume_folder.h"
#include "transfer_files.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::call;
using testing::connect_when_ready;
using testing::listed_row;
using testing::lock_is_free;
using testing::row_when;
using testing::TestDevice;
using testing_support::is_kind;
using testing_support::reply_as;

constexpr std::uint64_t kMiB = 1 << 20;

#if defined(WF_HUNG_MOUNT_PROGRAM)

// The server of a file system that hangs (wf-hung-mount), ended at the
// latest with the test: its end makes the reads stuck in it fail, so that
// their processes can end.
class HungMount {
 public:
  explicit HungMount(std::string pid_file) : pid_file_(std::move(pid_file)) {}
  HungMount(const HungMount&) = delete;
  HungMount& operator=(const HungMount&) = delete;
  ~HungMount() { end(); }

  // Whether its server runs (its pid file is complete).
  bool serving() {
    if (pid_ > 0) return true;
    const std::string text = testing::exists(pid_file_) ? testing::read_bytes(pid_file_) : "";
    if (text.empty() || text.back() != '\n') return false;
    pid_ = static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
    return pid_ > 0;
  }

  void end() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    pid_ = 0;
  }

 private:
  std::string pid_file_;
  pid_t pid_ = 0;
};

// The state letter of the process `pid` ('R', 'S', 'D', 'Z'...), or 0.
char state_of(pid_t pid) {
  const std::optional<std::string> state = testing::status_field(pid, "State");
  return state && !state->empty() ? (*state)[0] : '\0';
}

#endif  // WF_HUNG_MOUNT_PROGRAM

class StuckFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(4);
    ASSERT_TRUE(rt.ok());
    runtime_ = std::move(*rt);
  }

  // Both data folders; beta accepts files without asking unless `beta_asks`.
  void prepare(bool beta_asks) {
    beta_.prepare({"beta", "beta", !beta_asks, {}}, {});
    alpha_.prepare({"alpha", "alpha", true, {}}, {});
  }

  // Once beta (started already) answers, starts alpha with `start_alpha`,
  // which gives false when alpha's program cannot run here; both
  // connections, once alpha, given beta's pairing link (with the port
  // beta listens on, whichever it took), sees beta online.
  asio::awaitable<bool> connect_both(std::optional<IpcConnection>& a,
                                     std::optional<IpcConnection>& b,
                                     const std::function<asio::awaitable<bool>()>& start_alpha) {
    RuntimeHandle rt = runtime_->handle();
    b = co_await connect_when_ready(rt, beta_.dir.path());
    if (!b) co_return false;
    if (!co_await start_alpha()) co_return false;
    a = co_await connect_when_ready(rt, alpha_.dir.path());
    if (!a) co_return false;
    if (!co_await testing::add_by_link(*a, *b, "beta")) co_return false;
    co_return co_await testing::sees_online(*a, beta_.id);
  }

  // Asks the service of `from` (alpha unless told) to send `path` to the
  // device `to` (beta unless told); the transfer id, or empty (also when
  // the service does not answer within the tests' patience).
  asio::awaitable<std::string> send(IpcConnection& from, std::string path,
                                    std::optional<std::string> to = std::nullopt) {
    std::vector<std::string> paths(1, std::move(path));
    Request send = Request::SendFiles{to.value_or(beta_.id), std::move(paths)};
    auto answered = co_await race(call(from.client, std::move(send)), testing::kPatience);
    if (!answered.finished()) {
      ADD_FAILURE() << "send_files was not answered";
      co_return std::string();
    }
    const Result<Reply>& reply = answered.value();
    const auto* started = reply_as<Reply::Transfer>(reply);
    EXPECT_TRUE(started != nullptr) << testing_support::error_of(reply);
    co_return started ? started->tid : std::string();
  }

  testing::ProgramRun wf(const std::vector<std::string>& args) {
    return testing::run_program(WF_PROGRAM, args, alpha_.env());
  }

#if defined(WF_HUNG_MOUNT_PROGRAM)
  // Starts alpha's service beside a file system that hangs, on mount_
  // (wf-hung-mount), and waits until it serves; false when it cannot:
  // cannot_run_ then says why when it cannot run here at all.
  asio::awaitable<bool> start_alpha_beside_mount() {
    alpha_.service.emplace(testing::start_program(
        WF_HUNG_MOUNT_PROGRAM, {mount_.path(), source_ / "hung.pid", WF_SERVICE_PROGRAM},
        alpha_.env()));
    alpha_pid_ = alpha_.service->pid();
    const bool settled = co_await testing::wait_until(
        [&] { return hung_.serving() || platform::process_has_ended(alpha_pid_); });
    if (hung_.serving()) co_return true;
    EXPECT_TRUE(settled) << "wf-hung-mount neither served nor ended";
    const testing::ProgramRun run = alpha_.service->wait();
    if (run.exit_status == 77) {
      cannot_run_ = run.err;
    } else {
      ADD_FAILURE() << "wf-hung-mount ended: " << run.err;
    }
    co_return false;
  }
#endif

  std::unique_ptr<Runtime> runtime_;
  TestDevice alpha_, beta_;
  testing::TempDir source_;
#if defined(WF_HUNG_MOUNT_PROGRAM)
  // Declared after alpha_: the file system ends first, so that alpha's
  // process, whose reads then fail, can end.
  testing::TempDir mount_;
  HungMount hung_{source_ / "hung.pid"};
  pid_t alpha_pid_ = 0;
  std::optional<std::string> cannot_run_;
#endif
};

// How a file of a folder is spoiled while beta is asked about the folder,
// and the reason both sides then give.
struct Spoil {
  const char* name;
  std::uint64_t size;  // of the spoiled file, before
  std::function<void(const fs::path&)> spoil;
  std::string reason;
};

void make_fifo(const fs::path& file) {
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
}

TEST_F(StuckFiles, ASenderThatEndsForGoodTellsTheReceiverWhy) {
  // Beta asks before it takes a folder: the file is spoiled while the offer
  // waits, after the scan and before the sending reaches it.
  prepare(true);
  beta_.start_service();
  const std::string no_fifo = "cannot read album/b.bin: not a regular file";
  const Spoil spoils[] = {
      // Nobody ever opens the FIFO for writing.
      {"a small file that became a FIFO", 1024, make_fifo, no_fifo},
      {"a large file that became a FIFO", 3 * kMiB, make_fifo, no_fifo},
      // Its first 2 MiB reach beta before its end is found missing.
      {"a file cut short", 3 * kMiB, [](const fs::path& f) { fs::resize_file(f, 2 * kMiB); },
       "file changed while sending: album/b.bin"},
  };
  const fs::path partial = fs::path(beta_.downloads.path()) / kPartialFolderName;
  runtime_->block_on([&]() -> asio::awaitable<void> {
    std::optional<IpcConnection> a, b;
    CO_ASSERT_TRUE(co_await connect_both(a, b, [&]() -> asio::awaitable<bool> {
      alpha_.start_service();
      co_return true;
    }));
    int n = 0;
    for (const Spoil& s : spoils) {
      const fs::path album = fs::path(source_.path()) / std::to_string(n++) / "album";
      fs::create_directories(album);
      testing::write_random_file(album / "a.bin", 2 * kMiB, 1);
      testing::write_random_file(album / "b.bin", s.size, 2);
      const std::string tid = co_await send(*a, album.string());
      CO_ASSERT_FALSE(tid.empty());
      auto offered = co_await testing::next_event(
          b->messages,
          is_kind<Event::Offer>([&](const Event::Offer& o) { return o.offer.tid == tid; }), 60s);
      if (!offered) {
        ADD_FAILURE() << s.name << ": beta was not asked";
        co_return;
      }
      s.spoil(album / "b.bin");
      Request accept = Request::RespondOffer{tid, true};
      CO_ASSERT_TRUE((co_await call(b->client, std::move(accept))).ok());

      std::optional<TransferSnapshot> sent = co_await row_when(a->messages, tid, is_finished);
      if (!sent) {
        ADD_FAILURE() << s.name << ": alpha's row did not end";
        co_return;
      }
      EXPECT_EQ(sent->state, TransferState::Failed) << s.name;
      EXPECT_EQ(sent->error, std::optional<std::string>(s.reason)) << s.name;
      std::optional<TransferSnapshot> received = co_await row_when(b->messages, tid, is_stopped);
      if (!received) {
        ADD_FAILURE() << s.name << ": beta's row did not end";
        co_return;
      }
      EXPECT_EQ(received->state, TransferState::Canceled) << s.name;
      EXPECT_EQ(received->error, std::optional<std::string>(s.reason)) << s.name;
      // Nothing is kept for a resume; the file that arrived whole stays.
      EXPECT_FALSE(fs::exists(partial / resume_folder_name(alpha_.id, tid))) << s.name;
      CO_ASSERT_EQ(received->paths.size(), 1u);
      EXPECT_TRUE(testing::same_content(fs::path(received->paths[0]) / "a.bin", album / "a.bin"))
          << s.name;
    }
  }());

  const testing::ProgramRun stop = wf({"service", "stop"});
  EXPECT_EQ(stop.exit_status, 0) << stop.err;
  EXPECT_EQ(stop.out, "stopped\n");
  EXPECT_TRUE(platform::process_has_ended(alpha_.service->pid()));
  EXPECT_TRUE(lock_is_free(alpha_.dir.path()));
}

#if defined(WF_HUNG_MOUNT_PROGRAM)

TEST_F(StuckFiles, AReadThatNeverReturnsHoldsNeitherItsSlotNorTheStop) {
  // Alpha runs beside a file system whose files never give a byte and
  // whose reads keep their threads even when their process ends.
  prepare(false);
  beta_.start_service();
  const fs::path small = fs::path(source_.path()) / "small.bin";
  testing::write_random_file(small, 1024, 3);

  std::optional<testing::RunningProgram> stop;
  runtime_->block_on([&]() -> asio::awaitable<void> {
    std::optional<IpcConnection> a, b;
    const bool connected = co_await connect_both(a, b, [&] { return start_alpha_beside_mount(); });
    if (cannot_run_) co_return;
    CO_ASSERT_TRUE(connected);
    // Three stuck transfers hold the three sending slots: a small file
    // (read with others in one trip to the pool) and two large ones (read
    // chunk by chunk).
    std::vector<std::string> stuck;
    for (const char* name : {"small.bin", "large.bin", "large.bin"}) {
      stuck.push_back(co_await send(*a, mount_ / name));
      CO_ASSERT_FALSE(stuck.back().empty());
      auto active = co_await row_when(a->messages, stuck.back(), [](TransferState s) {
        return s == TransferState::Active || is_stopped(s);
      });
      CO_ASSERT_TRUE(active);
      CO_ASSERT_EQ(active->state, TransferState::Active);
    }
    const std::string next = co_await send(*a, small.string());
    CO_ASSERT_FALSE(next.empty());
    std::optional<TransferSnapshot> waiting = co_await listed_row(*a, next);
    CO_ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->state, TransferState::Queued);

    // A cancel ends a stuck transfer and frees its slot, whichever way
    // its file is read.
    for (int i = 0; i < 2; ++i) {
      Request cancel = Request::CancelTransfer{stuck[i]};
      CO_ASSERT_TRUE((co_await call(a->client, std::move(cancel))).ok());
      std::optional<TransferSnapshot> canceled =
          co_await row_when(a->messages, stuck[i], is_stopped);
      CO_ASSERT_TRUE(canceled);
      EXPECT_EQ(canceled->state, TransferState::Canceled);
      EXPECT_EQ(canceled->error, std::optional<std::string>("canceled"));
      if (i > 0) continue;
      std::optional<TransferSnapshot> sent = co_await row_when(a->messages, next, is_finished);
      CO_ASSERT_TRUE(sent);
      EXPECT_EQ(sent->state, TransferState::Done) << sent->error.value_or("");
    }

    stop.emplace(testing::start_program(WF_PROGRAM, {"service", "stop"}, alpha_.env()));
  }());
  if (cannot_run_) GTEST_SKIP() << *cannot_run_;
  ASSERT_TRUE(stop && stop->started());

  // The service has stopped and its main thread has ended, while threads
  // of it still wait for their reads (the cancelled ones' too): the process has not ended, the
  // data folder stays locked, and the stop command still waits.
  ASSERT_TRUE(testing::block_until([&] { return state_of(alpha_pid_) == 'Z'; }))
      << "the service's main thread did not end: " << state_of(alpha_pid_);
  EXPECT_FALSE(platform::process_has_ended(alpha_pid_));
  EXPECT_FALSE(lock_is_free(alpha_.dir.path()));
  EXPECT_FALSE(platform::process_has_ended(stop->pid()));

  // The file system goes, its reads fail, and the process ends: only then
  // is it "stopped".
  hung_.end();
  const testing::ProgramRun stopped = stop->wait();
  EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "stopped\n");
  EXPECT_TRUE(platform::process_has_ended(alpha_pid_));
  EXPECT_TRUE(lock_is_free(alpha_.dir.path()));
}

TEST_F(StuckFiles, ReadsLeftBehindLeaveTheServiceToEverythingElse) {
  // Alpha runs beside a file system whose reads never return. Twenty
  // transfers of its files, more than alpha has threads for file work, are
  // cancelled while a read hangs, each way a read is made: the small
  // file's (read with others in one trip), the large file's first read,
  // and a read of the partial file after its first chunks went out. Their
  // reads keep hanging, and still each ordinary file sent after a cancel
  // arrives, alpha receives a file, and `wf service status` answers.
  prepare(false);
  beta_.start_service();
  const fs::path ordinary = fs::path(source_.path()) / "ordinary.bin";
  testing::write_random_file(ordinary, 3 * kMiB, 4);
  constexpr int kRounds = 20;
  // What the partial file's reads give before one hangs.
  constexpr std::uint64_t kPartialBytes = 2 * kMiB;

  bool served = false;
  int rounds_done = 0;  // whose ordinary file arrived
  runtime_->block_on([&]() -> asio::awaitable<void> {
    std::optional<IpcConnection> a, b;
    const bool connected = co_await connect_both(a, b, [&] { return start_alpha_beside_mount(); });
    if (cannot_run_) co_return;
    CO_ASSERT_TRUE(connected);
    const char* const stuck_files[] = {"small.bin", "large.bin", "partial.bin"};
    for (int round = 0; round < kRounds; ++round) {
      const std::string name = stuck_files[round % 3];
      const std::string stuck = co_await send(*a, mount_ / name);
      CO_ASSERT_FALSE(stuck.empty());
      auto active = co_await row_when(a->messages, stuck, [](TransferState s) {
        return s == TransferState::Active || is_stopped(s);
      });
      CO_ASSERT_TRUE(active);
      CO_ASSERT_EQ(active->state, TransferState::Active);
      if (name == "partial.bin") {
        // Beta has all that the reads gave: alpha waits for the read after.
        const bool reached = co_await testing::wait_until([&]() -> asio::awaitable<bool> {
          std::optional<TransferSnapshot> row = co_await listed_row(*b, stuck);
          co_return row && row->done_bytes >= kPartialBytes;
        });
        CO_ASSERT_TRUE(reached);
      }
      Request cancel = Request::CancelTransfer{stuck};
      CO_ASSERT_TRUE((co_await call(a->client, std::move(cancel))).ok());
      std::optional<TransferSnapshot> canceled = co_await row_when(a->messages, stuck, is_stopped);
      CO_ASSERT_TRUE(canceled);
      EXPECT_EQ(canceled->state, TransferState::Canceled) << "round " << round;
      EXPECT_EQ(canceled->error, std::optional<std::string>("canceled")) << "round " << round;

      const std::string next = co_await send(*a, ordinary.string());
      CO_ASSERT_FALSE(next.empty());
      std::optional<TransferSnapshot> sent = co_await row_when(a->messages, next, is_finished);
      CO_ASSERT_TRUE(sent);
      EXPECT_EQ(sent->state, TransferState::Done)
          << "round " << round << ": " << sent->error.value_or("");
      rounds_done = round + 1;
    }

    // Alpha writes what it receives on the same threads.
    const std::string back = co_await send(*b, ordinary.string(), alpha_.id);
    CO_ASSERT_FALSE(back.empty());
    std::optional<TransferSnapshot> received = co_await row_when(a->messages, back, is_stopped);
    CO_ASSERT_TRUE(received);
    EXPECT_EQ(received->state, TransferState::Done) << received->error.value_or("");
    CO_ASSERT_EQ(received->paths.size(), 1u);
    EXPECT_TRUE(testing::same_content(received->paths[0], ordinary));
    served = true;
  }());
  if (cannot_run_) GTEST_SKIP() << *cannot_run_;
  ASSERT_TRUE(served) << rounds_done << " rounds done";

  const auto patience_ms = static_cast<int>(testing::kPatience.count());
  testing::RunningProgram status =
      testing::start_program(WF_PROGRAM, {"service", "status"}, alpha_.env());
  ASSERT_TRUE(status.wait_for_output("running: alpha (alpha)", patience_ms))
      << "`wf service status` did not answer: " << status.err();
  EXPECT_EQ(status.wait().exit_status, 0);

  // The stop ends the node, but the stuck reads keep the process, and with
  // it the data folder's lock: it is not "stopped", and the command says
  // so after its minute. The process ends once the reads fail.
  testing::RunningProgram stop =
      testing::start_program(WF_PROGRAM, {"service", "stop"}, alpha_.env());
  ASSERT_TRUE(testing::block_until([&] { return state_of(alpha_pid_) == 'Z'; }))
      << "the service's main thread did not end: " << state_of(alpha_pid_);
  const std::string did_not_stop = "wf: the Wobblefern service did not stop within a minute\n";
  ASSERT_TRUE(stop.wait_for_output(did_not_stop, 3 * patience_ms, true))
      << "out: " << stop.out() << "err: " << stop.err();
  const testing::ProgramRun stopping = stop.wait();
  EXPECT_EQ(stopping.exit_status, 1);
  EXPECT_EQ(stopping.out, "");
  EXPECT_EQ(stopping.err, did_not_stop);
  EXPECT_FALSE(platform::process_has_ended(alpha_pid_));
  EXPECT_FALSE(lock_is_free(alpha_.dir.path()));

  hung_.end();
  EXPECT_TRUE(testing::block_until([&] { return platform::process_has_ended(alpha_pid_); }));
  EXPECT_TRUE(lock_is_free(alpha_.dir.path()));
  const testing::ProgramRun after = wf({"service", "stop"});
  EXPECT_EQ(after.exit_status, 0) << after.err;
  EXPECT_EQ(after.out, "not running\n");
}

#endif  // WF_HUNG_MOUNT_PROGRAM

}  // namespace
}  // namespace wf
