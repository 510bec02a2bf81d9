// A `wf send` whose own service is stopped and started again (`wf service
// stop`, then the service program anew) while the command follows its
// transfer: held up (stopped with SIGSTOP) while its files land and the
// service restarts, then continued; and not held up, following its offer or
// its progress while the service restarts. Each ends with its true
// verdict: "Sent" where the files arrived, once, never status 1.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "chat_flood.h"
#include "clear_line.h"
#include "platform/platform.h"
#include "relayed_pair.h"
#include "transfer/resume_folder.h"
#include "transfer_files.h"
#include "two_devices.h"

namespace wf {
namespace {

namespace fs = std::filesystem;
using testing::NodeMode;
using testing::ProgramRun;
using testing::RunningProgram;

using testing::kClearLine;

constexpr int kFiles = 300;
constexpr std::size_t kFileBytes = 1000;
// What the command shows while it waits for its service.
constexpr std::string_view kComeBack = "the service went away; waiting for it to come back";

// The command to its end, once it has printed `verdict`; the test fails
// with what it printed last when it ended without it, or did not print it
// within the tests' patience (it is then stopped in order, so that the
// test ends).
ProgramRun verdict_of(RunningProgram& send, const std::string& verdict) {
  const bool given = send.wait_for_output(verdict, static_cast<int>(testing::kPatience.count()),
                                          /*from_err=*/true);
  if (!given) send.send_signal(SIGTERM);
  ProgramRun run = send.wait();
  EXPECT_TRUE(given) << "no \"" << verdict << "\"; the command printed, last: "
                     << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
  return run;
}

// Whether the command prints `text` after it printed `marker`, within the
// tests' patience (false at once when it has ended without); what it
// printed meanwhile stays in its err().
bool shows_after(RunningProgram& send, std::string_view marker, std::string_view text) {
  auto shown = [&] {
    const std::size_t at = send.err().find(marker);
    return at != std::string::npos && send.err().find(text, at) != std::string::npos;
  };
  bool ended = false;
  testing::block_until([&] {
    // Reads what came, for a moment at most.
    ended = platform::process_has_ended(send.pid());
    send.wait_for_output("\x01\x02", 50, /*from_err=*/true);
    return shown() || ended;
  });
  return shown();
}

// `wf service stop` on the device's data folder: it says "stopped" once the
// service's process has ended.
void stop_service(testing::TestDevice& device) {
  ProgramRun stop = testing::run_program(WF_PROGRAM, {"service", "stop"}, device.env());
  EXPECT_EQ(stop.exit_status, 0) << stop.err;
  EXPECT_EQ(stop.out, "stopped\n") << stop.err;
  // One that did not stop is ended, so that the test goes on.
  if (stop.out != "stopped\n") device.service->send_signal(SIGKILL);
  device.service->wait();
}

class SendThroughRestart : public testing::TwoDevices {
 protected:
  // A folder `name` of kFiles files.
  std::string make_folder(const std::string& name) {
    const std::string folder = source_ / name;
    fs::create_directories(folder);
    for (int i = 0; i < kFiles; ++i) {
      testing::write_bytes(folder + "/f" + std::to_string(i) + ".txt",
                           std::string(kFileBytes, static_cast<char>('a' + i % 26)));
    }
    return folder;
  }

  // How many folders beta saved of the folder `name` ("…__name"), and how
  // many files they hold.
  std::pair<int, int> received(const std::string& name) {
    int folders = 0, files = 0;
    for (const auto& entry : fs::directory_iterator(beta_.downloads.path())) {
      if (!entry.path().filename().string().ends_with("__" + name)) continue;
      ++folders;
      for (const auto& file : fs::recursive_directory_iterator(entry.path())) {
        files += file.is_regular_file() ? 1 : 0;
      }
    }
    return {folders, files};
  }

  // Beta's flood of `count` messages to everyone, events for here's front
  // ends that leave the conversation between the two alone.
  bool flood(int count) {
    return runtime_->block_on(testing::flood_with_messages(beta_link_->client, here_link_->client,
                                                           "everyone", "everyone", count));
  }

  // Here's service program started again, and the test's connection to it.
  void start_here_again() {
    here_link_.reset();
    here_.start_service();
    here_link_ = connect(here_.dir.path());
    ASSERT_TRUE(here_link_.has_value());
  }

  testing::TempDir source_;
};

// When the service restarts: after the files landed (its row done), or
// while beta's user has not answered the offer (its job waits in the
// outbox, and the service that starts again offers it anew).
enum class RestartWhile { FilesLanded, OfferWaits };

struct RestartCase {
  const char* name;  // also the folder's name, so the verdict names it
  bool held_up;
  RestartWhile restart;
};

TEST_P(SendThroughRestart, EndsWithItsTrueVerdict) {
  const RestartCase cases[] = {
      // The transfer's events wait in the service, which drops them as it
      // stops: the command learns how its transfer ended from the service
      // that starts again, which knows it only from the conversation.
      {"landed", true, RestartWhile::FilesLanded},
      // The service that starts again lists the job it resumed from its
      // outbox, whether the command, continued, asks before or after the
      // files land.
      {"waited", true, RestartWhile::OfferWaits},
      // The command sees its connection end at once, waits for the
      // service, and follows the resumed job.
      {"followed", false, RestartWhile::OfferWaits},
  };
  testing::DeviceSetup beta = named("beta");
  beta.auto_accept = false;
  start(named("here"), beta);
  const int socket_holds = testing::flood_messages_a_socket_holds();
  auto run_case = [&](const RestartCase& c) {
    auto [send, tid] = send_waiting_for_beta(make_folder(c.name));
    ASSERT_FALSE(tid.empty());
    if (c.held_up) send.send_signal(SIGSTOP);

    if (c.restart == RestartWhile::FilesLanded) {
      // Twice what the socket to the command holds, so that the
      // transfer's events wait in the service.
      ASSERT_TRUE(flood(2 * socket_holds));
      ASSERT_TRUE(call(*beta_link_, Request::RespondOffer{tid, true}).ok());
      const std::optional<TransferSnapshot> row = here_outgoing_row_once_done(tid);
      ASSERT_TRUE(row && row->state == TransferState::Done) << row_text(row);
      EXPECT_EQ(received(c.name), std::pair(1, kFiles));
    }

    stop_service(here_);
    if (c.restart == RestartWhile::OfferWaits) {
      // Beta lets the offer go once its sender has gone, before the
      // service that starts again offers it anew.
      EXPECT_TRUE(next_event(*beta_link_,
                             [&](const Event& e) {
                               const auto* closed = std::get_if<Event::OfferClosed>(&e.kind);
                               return closed != nullptr && closed->tid == tid;
                             })
                      .has_value())
          << "beta did not let the offer go";
    }
    start_here_again();
    if (c.held_up) send.send_signal(SIGCONT);
    if (c.restart == RestartWhile::OfferWaits) {
      ASSERT_TRUE(next_event(*beta_link_,
                             [&](const Event& e) {
                               const auto* offer = std::get_if<Event::Offer>(&e.kind);
                               return offer != nullptr && offer->offer.tid == tid;
                             })
                      .has_value())
          << "the service started again did not offer the files anew";
      // The command follows the job that the service resumed.
      EXPECT_TRUE(shows_after(send, kComeBack, kWaitingForAnswer)) << send.err();
      ASSERT_TRUE(call(*beta_link_, Request::RespondOffer{tid, true}).ok());
    }

    const std::string sent = "\u2713 Sent " + std::string(c.name) + " (" + std::to_string(kFiles) +
                             " files) to beta (" + format_size(kFiles * kFileBytes) + ")\n";
    ProgramRun run = verdict_of(send, sent);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(run.err.ends_with(kClearLine + sent))
        << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
    EXPECT_EQ(received(c.name), std::pair(1, kFiles));
  };
  for (const RestartCase& c : cases) {
    SCOPED_TRACE(c.name);
    run_case(c);
  }
}

// Only with a service: a node in the command's own process stops with it.
INSTANTIATE_TEST_SUITE_P(Modes, SendThroughRestart, ::testing::Values(NodeMode::Service),
                         testing::mode_name);

// Beta in a network namespace of its own behind a relay that lets the
// transfer's connection carry only its first MiB: the transfer is under
// way, and stays so, while the sender's service restarts.
class SendThroughRestartMidway : public testing::RelayedPair {};

TEST_F(SendThroughRestartMidway, FollowsTheResumedTransferToItsEnd) {
  const fs::path big = fs::path(source_.path()) / "big.bin";
  constexpr std::uint64_t kBigBytes = 8 << 20;
  testing::write_random_file(big, kBigBytes, 11);
  start_beta();
  std::optional<IpcConnection> a, b;
  ASSERT_TRUE(runtime_->block_on(connect_both(a, b)));
  relay_->limit_diallers(std::uint64_t{1} << 20);

  RunningProgram send =
      testing::start_program(WF_PROGRAM, {"send", "beta", big.string()}, alpha_.env());
  ASSERT_TRUE(send.started());
  // The transfer moves, and the command shows its progress.
  std::optional<TransferSnapshot> row;
  ASSERT_TRUE(runtime_->block_on(testing::wait_until([&]() -> asio::awaitable<bool> {
    std::optional<Snapshot> now = co_await testing::snapshot_of(*a);
    row.reset();
    if (now && now->transfers.size() == 1) row = now->transfers[0];
    co_return row && row->state == TransferState::Active && row->done_bytes > 0;
  }))) << (row ? std::string(transfer_state_name(row->state)) : "no row");
  // (Its bytes, as the command shows them, are those of the last progress
  // event, which may have come before the first bytes moved.)
  const std::string moving = " / " + format_size(kBigBytes) + " \u00B7 ";
  ASSERT_TRUE(send.wait_for_output(moving, static_cast<int>(testing::kPatience.count()),
                                   /*from_err=*/true))
      << send.err();

  a.reset();
  stop_service(alpha_);
  // The relay holds what alpha sent past the limit, and with it the end of
  // its connection: it ends the connection in alpha's place, and lets the
  // next attempt through whole.
  relay_->cut_open_connections();
  relay_->release_diallers();
  start_alpha();
  ASSERT_TRUE(alpha_.service->started());

  const std::string sent = "\u2713 Sent big.bin to beta (" + format_size(kBigBytes) + ")\n";
  ProgramRun run = verdict_of(send, sent);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(run.err.ends_with(kClearLine + sent))
      << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
  EXPECT_NE(run.err.find(kComeBack), std::string::npos) << run.err;
  // Beta clears its resume folder once it has answered the end.
  const fs::path partial = fs::path(beta_.downloads.path()) / kPartialFolderName;
  EXPECT_TRUE(testing::block_until([&] { return !fs::exists(partial); }));
  EXPECT_TRUE(testing::holds_one_copy_of(beta_.downloads.path(), big));
}

}  // namespace
}  // namespace wf
