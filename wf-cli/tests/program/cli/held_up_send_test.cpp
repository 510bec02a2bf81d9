// A `wf send` held up (stopped with SIGSTOP) for longer than its finished
// transfer stays listed, while the receiving device wrote the user more
// chat than the history a command reads back: once it goes on, the node
// still tells it how its transfer ended, and it says "Sent", where the
// files arrived, so that nobody sends them again.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <csignal>
#include <filesystem>

#include "chat_flood.h"
#include "clear_line.h"
#include "node/node.h"
#include "node/transfers.h"
#include "platform/unique_fd.h"
#include "two_devices.h"

namespace wf {
namespace {

using testing::NodeMode;
using testing::ProgramRun;
using testing::RunningProgram;

using testing::kClearLine;

constexpr std::string_view kWaiting = "waiting for the other side to accept";
constexpr int kFiles = 300;
constexpr std::size_t kFileBytes = 1000;
// The chat the receiving device writes once the files are there: more
// than the last mebibyte of the conversation, all that a history answer
// reads.
constexpr int kLongMessages = 20;
constexpr std::size_t kLongMessageChars = 60000;

// Messages of the flood (about 4 KB each) that fill twice what the socket
// of a front end that reads nothing (its send and receive buffers, the
// system's defaults) and the node's broadcast hold for it: the events that
// follow are lost to it, whatever the size of the system's buffers.
int flood_count() {
  const platform::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM, 0));
  int send_buffer = 0, receive_buffer = 0;
  socklen_t size = sizeof send_buffer;
  EXPECT_EQ(::getsockopt(probe.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, &size), 0);
  size = sizeof receive_buffer;
  EXPECT_EQ(::getsockopt(probe.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, &size), 0);
  const std::size_t socket_events =
      (static_cast<std::size_t>(send_buffer) + static_cast<std::size_t>(receive_buffer)) / 4000;
  return static_cast<int>(2 * (kEventCapacity + socket_events));
}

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

  // Here's row of the transfer `tid`, as its snapshot lists it now.
  std::optional<TransferSnapshot> here_row(const std::string& tid) {
    auto reply = call(*here_link_, Request::Hello{});
    const auto* snapshot = testing_support::reply_as<Reply::Snapshot>(reply);
    if (snapshot == nullptr) return std::nullopt;
    for (const TransferSnapshot& t : snapshot->snapshot.transfers) {
      if (t.tid == tid && t.dir == Direction::Out) return t;
    }
    return std::nullopt;
  }

  // Beta's flood of messages to everyone, which reach here's front ends
  // as events and leave the conversation between the two alone.
  bool flood() {
    return runtime_->block_on(testing::flood_with_messages(beta_link_->client, here_link_->client,
                                                           "everyone", "everyone", flood_count()));
  }

  testing::TempDir source_;
};

TEST_P(HeldUpPastItsRow, SaysSentThoughTheDeviceWroteMoreThanAHistoryHolds) {
  testing::DeviceSetup beta = named("beta");
  beta.auto_accept = false;
  start(named("here"), beta);
  RunningProgram send = start_wf_to_beta({"send", "beta", make_album()}, kWaiting);
  ASSERT_NE(send.err().find(kWaiting), std::string::npos) << send.err();
  auto offer = next_event(
      *beta_link_, [](const Event& e) { return std::holds_alternative<Event::Offer>(e.kind); });
  ASSERT_TRUE(offer.has_value());
  const std::string tid = std::get<Event::Offer>(offer->kind).offer.tid;

  send.send_signal(SIGSTOP);
  // The command holds no more events: the transfer's end is lost to it.
  ASSERT_TRUE(flood());
  ASSERT_TRUE(call(*beta_link_, Request::RespondOffer{tid, true}).ok());
  ASSERT_TRUE(testing::block_until(
      [&] {
        std::optional<TransferSnapshot> row = here_row(tid);
        return row && row->state == TransferState::Done;
      },
      testing::kPatience, kLookStep));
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

  ASSERT_TRUE(flood());
  // The row goes a minute after the transfer ended.
  ASSERT_TRUE(testing::block_until([&] { return !here_row(tid); },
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
