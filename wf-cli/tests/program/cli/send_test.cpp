// `wf send` end to end: a folder sent to beta, a declined send, and a send
// stopped by the system or by Ctrl+C, with a service program and with the
// node in the command's own process; and a send held up while its
// transfer ended, with a service program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "chat_flood.h"
#include "clear_line.h"
#include "node/node.h"
#include "two_devices.h"

namespace wf {
namespace {

using testing::NodeMode;
using testing::ProgramRun;
using testing::RunningProgram;

using testing::kClearLine;

class TransferCommands : public testing::TwoDevices {
 protected:
  // A folder "album" of 4000 bytes in three files, one in a subfolder, and
  // an empty file.
  std::string make_album() {
    const std::string album = source_ / "album";
    std::filesystem::create_directories(album + "/sub");
    testing::write_bytes(album + "/a.txt", std::string(1000, 'a'));
    testing::write_bytes(album + "/sub/b.txt", std::string(3000, 'b'));
    testing::write_bytes(album + "/empty.txt", "");
    return album;
  }

  // The folder beta (or the device of `downloads`) saved the album as:
  // its name ends with "__album".
  std::optional<std::string> received_album(std::string downloads = "") {
    if (downloads.empty()) downloads = beta_.downloads.path();
    for (const auto& entry : std::filesystem::directory_iterator(downloads)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with("__album")) return entry.path().string();
    }
    return std::nullopt;
  }

  // `wf send` of the album to beta, which asks first, stopped by
  // `signal_number` while it waits for beta's answer.
  ProgramRun send_stopped_by(int signal_number) {
    testing::DeviceSetup beta = named("beta");
    beta.auto_accept = false;
    start(named("here"), beta);
    RunningProgram send = start_wf_to_beta({"send", "beta", make_album()}, kWaitingForAnswer);
    EXPECT_NE(send.err().find(kWaitingForAnswer), std::string::npos) << send.err();
    send.send_signal(signal_number);
    return send.wait();
  }

  // After the command stopped in order, the transfer is still the node's: a
  // node of the command's own released the data folder and kept the job in
  // its outbox for its next start; the service still waits for beta.
  void expect_transfer_kept() {
    if (in_process()) {
      EXPECT_TRUE(testing::lock_is_free(here_.dir.path()));
      EXPECT_FALSE(std::filesystem::is_empty(here_.dir / "outbox"));
      return;
    }
    auto reply = call(*here_link_, Request::Hello{});
    const auto* snapshot = testing_support::reply_as<Reply::Snapshot>(reply);
    ASSERT_NE(snapshot, nullptr);
    ASSERT_EQ(snapshot->snapshot.transfers.size(), 1u);
    EXPECT_EQ(snapshot->snapshot.transfers[0].state, TransferState::Waiting);
  }

  testing::TempDir source_;
};

TEST_P(TransferCommands, SendsAFolderAndShowsItsProgress) {
  start(named("here"), named("beta"));
  const std::string album = make_album();

  ProgramRun run = wf_to_beta({"send", "beta", album});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with(kClearLine + "\u2B06 album (3 files) \u2192 beta  ")) << run.err;
  EXPECT_TRUE(run.err.ends_with(kClearLine + "\u2713 Sent album (3 files) to beta (3.9 KB)\n"))
      << run.err;

  auto saved = received_album();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(testing::read_bytes(*saved + "/a.txt"), std::string(1000, 'a'));
  EXPECT_EQ(testing::read_bytes(*saved + "/sub/b.txt"), std::string(3000, 'b'));
  EXPECT_TRUE(std::filesystem::is_regular_file(*saved + "/empty.txt"));
}

// `wf peers` shows a device's id in groups of four joined by dashes; `wf
// send` takes it as shown, and `wf say` any start of it that picks the
// device.
TEST_P(TransferCommands, SendsToTheIdAsPeersShowsIt) {
  start(named("here"), named("beta"));
  ProgramRun peers = peers_listing_beta();
  ASSERT_EQ(peers.exit_status, 0) << peers.err;
  // beta's row, the only one, ends with the id.
  ASSERT_TRUE(peers.out.ends_with("\n")) << peers.out;
  const std::string row = peers.out.substr(0, peers.out.size() - 1);
  const std::string shown = row.substr(row.find_last_of(' ') + 1);
  ASSERT_EQ(shown.size(), 14u) << peers.out;
  ASSERT_NE(shown.find('-'), std::string::npos) << peers.out;

  ProgramRun run = wf_to_beta({"send", shown, make_album()});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(run.err.ends_with(kClearLine + "\u2713 Sent album (3 files) to beta (3.9 KB)\n"))
      << run.err;
  auto saved = received_album();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(testing::read_bytes(*saved + "/sub/b.txt"), std::string(3000, 'b'));

  run = wf_to_beta({"say", shown.substr(0, 7), "got", "it?"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(beta_history(here_.id, [](const ChatEntry& e) { return e.text == "got it?"; }).size(),
            1u);
}

// A device on the network that names itself as beta's id reads in `wf
// peers`, with the dashes as its name and without them as its technical
// name, takes neither word from beta: the id as printed reaches beta, and
// the word without the dashes, that device's name and the start of beta's
// id, is refused by `wf send` and `wf say` as naming both, with nothing
// sent to either; the id that refusal offers for beta reaches beta.
TEST_P(TransferCommands, TheIdAsPeersShowsItReachesItsDeviceBeforeADeviceNamedSo) {
  auto beta_identity = load_or_create_identity(beta_.dir.path());
  ASSERT_TRUE(beta_identity.ok());
  const std::string printed = format_fingerprint(beta_identity->device_id);
  const std::string undashed = id_from_fingerprint(printed).value_or("");
  ASSERT_EQ(undashed.size(), 12u);
  testing::TestDevice impostor;
  impostor.prepare(testing::DeviceSetup{printed, undashed, true, {}}, {});
  impostor.start_service();
  // Its service answers only once its node listens: here's first dial
  // then finds it, where a dial that came before would be tried again
  // only minutes later.
  std::optional<IpcConnection> impostor_link = connect(impostor.dir.path());
  ASSERT_TRUE(impostor_link.has_value());
  // Here knows both devices from the start, so that every lookup sees both,
  // also by a node of a command's own that has not reached them yet.
  testing::DeviceSetup here = named("here");
  auto saved = [](std::string name, std::string tech, std::uint16_t port) {
    SeenPeer p = testing_support::saved_device(std::move(name), "127.0.0.1", port);
    p.tech = std::move(tech);
    return p;
  };
  here.state.peers_seen[beta_identity->device_id] = saved("beta", "beta", beta_.port);
  here.state.peers_seen[impostor.id] = saved(printed, undashed, impostor.port);
  start(here, named("beta"), true, {impostor.address()});
  // With a service, here knows the other device as well as beta, online,
  // before the commands run; a node of a command's own finds both anew.
  if (!in_process()) {
    ASSERT_TRUE(wait_until_online(*here_link_, impostor.id))
        << "here's service never had the other device online";
  }
  const std::string album = make_album();

  ProgramRun run = wf_to_beta({"send", printed, album});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(run.err.ends_with(kClearLine + "\u2713 Sent album (3 files) to beta (3.9 KB)\n"))
      << run.err;

  // Refused, whichever of the two is online, naming each with its printed
  // id.
  auto offered_for_beta = [](const std::string& err) {
    const std::string entry = "beta (id ";
    const std::size_t at = err.find(entry);
    if (at == std::string::npos) return std::string();
    const std::size_t from = at + entry.size();
    return err.substr(from, err.find(')', from) - from);
  };
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"send", undashed, album},
        std::vector<std::string>{"say", undashed, "for", "nobody"}}) {
    run = wf(args);
    EXPECT_EQ(run.exit_status, 1) << args[0] << ": " << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("wf: \"" + undashed + "\" matches 2: ")) << run.err;
    EXPECT_NE(run.err.find(printed + " (id " + format_fingerprint(impostor.id) + ")"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(offered_for_beta(run.err), printed) << run.err;
  }

  // The id offered for beta, its printed id, reaches beta.
  run = wf_to_beta({"say", printed, "for", "beta"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(beta_history(here_.id, [](const ChatEntry& e) { return e.text == "for beta"; }).size(),
            1u);

  // Nothing reached either device by the refused word: beta holds the one
  // album sent by its printed id and the one message, the other device
  // neither.
  // "{tech}__{date}__album", and "…__album__2" for a second copy.
  auto albums_in = [](const std::string& downloads) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(downloads)) {
      n += entry.path().filename().string().find("__album") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  EXPECT_EQ(albums_in(beta_.downloads.path()), 1);
  EXPECT_EQ(albums_in(impostor.downloads.path()), 0);
  auto texts_from_here = [&](IpcConnection& link) {
    std::vector<std::string> texts;
    auto reply = call(link, Request::History{here_.id, 100});
    if (const auto* history = testing_support::reply_as<Reply::History>(reply)) {
      for (const ChatEntry& e : history->entries) {
        if (e.kind == EntryKind::Msg) texts.push_back(e.text.value_or(""));
      }
    }
    return texts;
  };
  EXPECT_EQ(texts_from_here(*beta_link_), std::vector<std::string>({"for beta"}));
  EXPECT_EQ(texts_from_here(*impostor_link), std::vector<std::string>{});
}

TEST_P(TransferCommands, ADeclinedSendFails) {
  testing::DeviceSetup beta = named("beta");
  beta.auto_accept = false;
  start(named("here"), beta);
  auto [send, tid] = send_waiting_for_beta(make_album());
  ASSERT_FALSE(tid.empty());
  auto answered = call(*beta_link_, Request::RespondOffer{tid, false});
  EXPECT_TRUE(answered.ok());

  ProgramRun run = send.wait();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find(kWaitingForAnswer), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with(kClearLine + "\u2717 Rejected: declined\n")) << run.err;
  EXPECT_FALSE(received_album().has_value());
}

// Stopped by the system while beta has not answered: the line is cleared
// and the transfer stays with the node.
TEST_P(TransferCommands, TerminationStopsTheSendInOrder) {
  ProgramRun run = send_stopped_by(SIGTERM);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(run.err.ends_with(kClearLine)) << run.err;
  expect_transfer_kept();
}

// Ctrl+C while beta has not answered: one line says where the transfer
// went and how to cancel it, the transfer stays with the node, and the
// command ends by the interrupt, as a shell expects.
TEST_P(TransferCommands, AnInterruptSaysWhereTheTransferWent) {
  ProgramRun run = send_stopped_by(SIGINT);
  EXPECT_EQ(run.signal, SIGINT);
  const std::string where = in_process() ? " waits in the outbox and goes on the next time wf runs"
                                         : " goes on in the background service.";
  EXPECT_NE(run.err.find(kClearLine + "\u2B06 album (3 files) \u2192 beta" + where),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(run.err.ends_with(" To cancel it: run wf, select beta and type /cancel\n"))
      << run.err;
  expect_transfer_kept();
}

INSTANTIATE_TEST_SUITE_P(Modes, TransferCommands,
                         ::testing::Values(NodeMode::Service, NodeMode::InProcess),
                         testing::mode_name);

// A `wf send` held up (stopped by SIGSTOP) while its transfer ends and
// another device floods the sending service with chat messages, so that
// the service can no longer hold for it the events it has not read, its
// transfer's last ones among them: once it goes on, it learns that it
// missed events, reads its transfer again and ends as the transfer ended.
// Only with a service: a node in the command's own process stops with it,
// and publishes nothing meanwhile.
using HeldUpSend = TransferCommands;

TEST_P(HeldUpSend, EndsAsItsTransferEndedAfterItMissedItsEvents) {
  testing::DeviceSetup beta = named("beta");
  beta.auto_accept = false;
  start(named("here"), beta);
  auto [send, tid] = send_waiting_for_beta(make_album());
  ASSERT_FALSE(tid.empty());
  const int socket_holds = testing::flood_messages_a_socket_holds();

  send.send_signal(SIGSTOP);
  auto flood = [&](int count) {
    return runtime_->block_on(testing::flood_with_messages(beta_link_->client, here_link_->client,
                                                           here_.id, beta_.id, count));
  };
  // Twice what the socket to the command holds, so that what follows waits
  // in the service...
  ASSERT_TRUE(flood(2 * socket_holds));
  ASSERT_TRUE(call(*beta_link_, Request::RespondOffer{tid, true}).ok());
  ASSERT_TRUE(testing::block_until(
      [&] {
        std::optional<TransferSnapshot> row = here_outgoing_row(tid);
        return row && row->state == TransferState::Done;
      },
      testing::kPatience, kLookStep));
  // ...and twice what the service holds for it (the broadcast's events)
  // after the transfer's end.
  ASSERT_TRUE(flood(2 * static_cast<int>(kEventCapacity)));
  send.send_signal(SIGCONT);

  const std::string sent = "\u2713 Sent album (3 files) to beta (3.9 KB)\n";
  const bool ended = send.wait_for_output(sent, static_cast<int>(testing::kPatience.count()),
                                          /*from_err=*/true);
  // One that still waits is stopped in order, so that the test ends.
  if (!ended) send.send_signal(SIGTERM);
  ProgramRun run = send.wait();
  EXPECT_TRUE(ended) << run.err.substr(0, 2000);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(run.err.ends_with(kClearLine + sent)) << run.err.substr(0, 2000);
  EXPECT_TRUE(received_album().has_value());
}

INSTANTIATE_TEST_SUITE_P(Modes, HeldUpSend, ::testing::Values(NodeMode::Service),
                         testing::mode_name);

}  // namespace
}  // namespace wf
