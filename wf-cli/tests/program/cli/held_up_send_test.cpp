// A `wf send` held up (stopped with SIGSTOP) for longer than its finished
// transfer stays listed, while the receiving device wrote the user more
// chat than the history a command reads back: once it goes on, the node
// still tells it how its transfer ended, and it says "Sent", where the
// files arrived, so that nobody sends them again.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "chat_flood.h"
#include "clear_line.h"
#include "node/node.h"
#include "node/transfers.h"
#include "two_devices.h"

namespace wf {
namespace {

using testing::NodeMode;
using testing::ProgramRun;
using testing::RunningProgram;

using testing::kClearLine;

constexpr int kFiles = 300;
constexpr std::size_t kFileBytes = 1000;
// The chat the receiving device writes once the files are there: more
// than the last mebibyte of the conversation, all that a history answer
// reads.
constexpr int kLongMessages = 20;
constexpr std::size_t kLongMessageChars = 60000;

class HeldUpPastItsRow : public testing::TwoDevices {
 protected:
  // A folder "album" of kFiles files.
  std::string make_album() {
    const std::string album = source_ / "album";
    std::filesystem::create_directories(album);
    for (int i = 0; i < kFiles; ++i) {
      testing::write_bytes(album + "/f" + std::to_string(i) + ".txt",
                           std::string(kFileBytes, static_cast<char>('a' + i % 26)));
    }
    return album;
  }

  // The files of the albums beta saved (folders whose names end with
  // "__album"), and how many such folders there are.
  std::pair<int, int> received_albums() {
    int albums = 0, files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(beta_.downloads.path())) {
      if (!entry.path().filename().string().ends_with("__album")) continue;
      ++albums;
      for (const auto& file : std::filesystem::recursive_directory_iterator(entry.path())) {
        files += file.is_regular_file() ? 1 : 0;
      }
    }
    return {albums, files};
  }

  // Beta's flood of `count` messages to everyone, which reach here's front
  // ends as events and leave the conversation between the two alone.
  bool flood(int count) {
    return runtime_->block_on(testing::flood_with_messages(beta_link_->client, here_link_->client,
                                                           "everyone", "everyone", count));
  }

  testing::TempDir source_;
};

TEST_P(HeldUpPastItsRow, SaysSentThoughTheDeviceWroteMoreThanAHistoryHolds) {
  testing::DeviceSetup beta = named("beta");
  beta.auto_accept = false;
  start(named("here"), beta);
  auto [send, tid] = send_waiting_for_beta(make_album());
  ASSERT_FALSE(tid.empty());

  send.send_signal(SIGSTOP);
  // Twice what the socket to the command holds, so that the transfer's
  // events wait in the service. Only this much comes while beta's offer
  // waits for its user, who has a minute to answer, however slow the
  // machine: the flood that makes the service let them go comes once the
  // transfer has ended.
  const int socket_holds = testing::flood_messages_a_socket_holds();
  ASSERT_TRUE(flood(2 * socket_holds));
  ASSERT_TRUE(call(*beta_link_, Request::RespondOffer{tid, true}).ok());
  const std::optional<TransferSnapshot> row = here_outgoing_row_once_done(tid);
  ASSERT_TRUE(row && row->state == TransferState::Done) << row_text(row);
  EXPECT_EQ(received_albums(), std::pair(1, kFiles));

  // Beta writes the user more than the last mebibyte of their conversation.
  std::string last;
  for (int i = 0; i < kLongMessages; ++i) {
    last = std::to_string(i) + std::string(kLongMessageChars, 'w');
    ASSERT_TRUE(call(*beta_link_, Request::SendMessage{here_.id, last}).ok());
  }
  ASSERT_TRUE(testing::block_until(
      [&] {
        auto reply = call(*here_link_, Request::History{beta_.id, 1});
        const auto* history = testing_support::reply_as<Reply::History>(reply);
        return history != nullptr && !history->entries.empty() &&
               history->entries.back().text == last;
      },
      testing::kPatience, kLookStep));
  // The record that the send left in the conversation is out of reach.
  auto reply = call(*here_link_, Request::History{beta_.id, 5000});
  const auto* history = testing_support::reply_as<Reply::History>(reply);
  ASSERT_NE(history, nullptr);
  for (const ChatEntry& e : history->entries) ASSERT_NE(e.mid, tid);

  // Twice what the service and the socket hold for the command: the
  // transfer's end is lost to it.
  ASSERT_TRUE(flood(2 * (static_cast<int>(kEventCapacity) + socket_holds)));
  // The row goes a minute after the transfer ended.
  ASSERT_TRUE(testing::block_until([&] { return !here_outgoing_row(tid); },
                                   kFinishedTransferLinger + testing::kPatience, kLookStep));
  send.send_signal(SIGCONT);

  const std::string sent = "\u2713 Sent album (" + std::to_string(kFiles) + " files) to beta (" +
                           format_size(kFiles * kFileBytes) + ")\n";
  const bool ended = send.wait_for_output(sent, static_cast<int>(testing::kPatience.count()),
                                          /*from_err=*/true);
  // One that still waits is stopped in order, so that the test ends.
  if (!ended) send.send_signal(SIGTERM);
  ProgramRun run = send.wait();
  EXPECT_TRUE(ended) << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(run.err.ends_with(kClearLine + sent))
      << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
  EXPECT_EQ(received_albums(), std::pair(1, kFiles));
}

// Only with a service: a node in the command's own process stops with it.
INSTANTIATE_TEST_SUITE_P(Modes, HeldUpPastItsRow, ::testing::Values(NodeMode::Service),
                         testing::mode_name);

}  // namespace
}  // namespace wf
