// The one-shot commands end to end: `wf peers`, `peers --remove-unused`,
// `say` and `qr` on a device linked to beta, with a service program and
// with the node in the command's own process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>

#include "cli/output.h"
#include "node/pairing_link.h"
#include "platform/unique_fd.h"
#include "qr_decode.h"
#include "store/chat_history.h"
#include "store/chat_reader.h"
#include "store/ids_and_text.h"
#include "two_devices.h"

namespace wf {
namespace {

using testing::NodeMode;
using testing::ProgramRun;
using testing::RunningProgram;

// A saved device that is not around.
SeenPeer absent(std::string name, std::string tech) {
  SeenPeer p;
  p.name = std::move(name);
  p.tech = std::move(tech);
  p.os = "macos";
  p.host = "127.0.0.1";
  p.port = 1;
  p.last_seen = 1'700'000'000'000;
  return p;
}

// One line of the device list, written out column by column.
std::string row(const std::string& marker, const std::string& label, const std::string& tech,
                const std::string& system, const std::string& host, const std::string& id) {
  return marker + " " + pad_right(label, 24) + " " + pad_right(tech, 20) + " " +
         pad_right(system, 8) + " " + pad_right(host, 15) + " " + format_fingerprint(id) + "\n";
}

class Commands : public testing::TwoDevices {
 protected:
  // Stops beta's service and counts the entries of the conversation `conv`
  // that `match` accepts in the history it left. It first lets beta end
  // its session with here, if it has one: by then it has taken in all that
  // came on it.
  std::size_t messages_beta_kept(const std::string& conv,
                                 const std::function<bool(const ChatEntry&)>& match) {
    EXPECT_TRUE(testing::block_until(
        [&] {
          for (const PeerInfo& p : peers_of(*beta_link_)) {
            if (p.id == here_.id && p.online) return false;
          }
          return true;
        },
        testing::kPatience, kLookStep));
    beta_link_.reset();
    beta_.service->send_signal(SIGTERM);
    EXPECT_EQ(beta_.service->wait().exit_status, 0);
    const ChatStore chats(beta_.dir / "chats");
    const std::vector<ChatEntry> kept = load_conversation(chats, conv, 100);
    return static_cast<std::size_t>(std::count_if(kept.begin(), kept.end(), match));
  }

  void start_beta_again() {
    beta_.start_service();
    beta_link_ = connect(beta_.dir.path());
    ASSERT_TRUE(beta_link_.has_value());
  }
};

TEST_P(Commands, PeersListsEveryDeviceInTheNodesOrderWithItsMarker) {
  const std::string pinned_id = testing_support::test_device_id(1);
  const std::string blocked_id = testing_support::test_device_id(2);
  const std::string phone_id = testing_support::test_device_id(3);
  testing::DeviceSetup here = named("here");
  here.state.peers_seen[pinned_id] = absent("Pinned Box", "pinned_box");
  here.state.peers_seen[pinned_id].pinned = true;
  here.state.peers_seen[blocked_id] = absent("Blocked One", "blocked_one");
  here.state.peers_seen[blocked_id].blocked = true;
  here.state.peers_seen[phone_id] = absent("Anna's phone", "annas_phone");
  here.state.peers_seen[phone_id].alias = "Mum";
  here.state.peers_seen[phone_id].kind = DeviceKind::Phone;
  start(here, named("beta"));

  ProgramRun run = peers_listing_beta();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            row("\u25CB", "Pinned Box \U0001F4CC", "pinned_box", "macos", "127.0.0.1", pinned_id) +
                row("\u25CF", "beta", "beta", std::string(platform::platform_name()), "127.0.0.1",
                    beta_.id) +
                row("\u25CB", "Mum (Anna's phone)", "annas_phone", "phone", "127.0.0.1", phone_id) +
                row("\u2298", "Blocked One", "blocked_one", "macos", "127.0.0.1", blocked_id));
}

TEST_P(Commands, PeersPrintsNoEscapeSequenceOrInvisibleCharacterThatAPeerPutInItsName) {
  // Shows the rest of the line reversed ("beta" and then "data"), may end
  // the line, reads "bx" where there are three characters, sets the window
  // title, clears the screen, moves the cursor up and hides what follows.
  testing::DeviceSetup beta = named("beta");
  beta.display_name = "beta\u202Eatad\u2028b\u200Dx\x1b]0;owned\x07\x1b[2J\x1b[1A\x1b[8m";
  start(named("here"), beta);

  ProgramRun run = peers_listing_beta();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out.find_first_of("\x1b\x07"), std::string::npos) << run.out;
  for (const char* hidden : {"\u202E", "\u2028", "\u200D"}) {
    EXPECT_EQ(run.out.find(hidden), std::string::npos) << run.out;
  }
  EXPECT_EQ(run.out, row("\u25CF", "beta\uFFFDatad\uFFFDb\uFFFDx", "beta",
                         std::string(platform::platform_name()), "127.0.0.1", beta_.id));
}

TEST_P(Commands, PeersWithNoDeviceSaysSo) {
  start(named("here"), named("beta"), /*link=*/false);
  ProgramRun run = wf({"peers"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out,
            "No devices found yet. Is the other device on the same network, with Wobblefern "
            "open?\n");
}

TEST_P(Commands, RemoveUnusedForgetsOfflineDevicesNeverUsed) {
  testing::DeviceSetup here = named("here");
  here.state.peers_seen[testing_support::test_device_id(1)] = absent("Old Box", "old_box");
  here.state.peers_seen[testing_support::test_device_id(2)] = absent("Kept Box", "kept_box");
  here.state.peers_seen[testing_support::test_device_id(2)].pinned = true;
  start(here, named("beta"), /*link=*/false);

  struct Case {
    std::string out;
  };
  for (const Case& c : {Case{"Removed 1 unused device.\n"}, Case{"Removed 0 unused devices.\n"}}) {
    ProgramRun run = wf({"peers", "--remove-unused"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
  ProgramRun list = wf({"peers"});
  EXPECT_NE(list.out.find("Kept Box"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("Old Box"), std::string::npos) << list.out;
}

TEST_P(Commands, SayDeliversToADeviceAndToEveryone) {
  start(named("here"), named("beta"));

  ProgramRun run = wf_to_beta({"say", "BETA", "hello", "there"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out + run.err, "");
  auto got = beta_history(here_.id, [](const ChatEntry& e) { return e.text == "hello there"; });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dir, Direction::In);
  EXPECT_EQ(got[0].sender_name, "here");

  const auto hi_all = [](const ChatEntry& e) { return e.text == "hi all"; };
  const auto say_to_everyone = [&] {
    run = wf({"say", "EveryOne", "hi", "all"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "");
  };
  if (!in_process()) {
    say_to_everyone();
    EXPECT_EQ(beta_history("everyone", hi_all).size(), 1u);
    return;
  }
  // A message to everyone goes out on the sessions the node has as it
  // sends. A node of the command's own has one with beta only if it reached
  // beta in the 4 s it waits first, which a crowded machine can prevent,
  // and saying it again after a run that did reach beta would say it twice.
  // So what beta holds is counted once its service has stopped, when
  // nothing more can arrive; only a run that provably delivered nothing is
  // made again, to beta started anew.
  std::size_t received = 0;
  testing::block_until(
      [&] {
        say_to_everyone();
        received = messages_beta_kept("everyone", hi_all);
        if (received > 0) return true;
        start_beta_again();
        return false;
      },
      testing::kPatience, kLookStep);
  EXPECT_EQ(received, 1u);
}

TEST_P(Commands, SayReportsEveryRefusal) {
  testing::DeviceSetup here = named("here");
  here.state.peers_seen[testing_support::test_device_id(1)] = absent("Alice", "alice");
  here.state.peers_seen[testing_support::test_device_id(2)] = absent("Alan", "alan");
  start(here, named("beta"));

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"say", "beta", ""}, "wf: message is empty\n"},
      {{"say", "beta", std::string(65537, 'x')}, "wf: message is too long\n"},
      // The lookups below wait 10 s for the device to come up.
      {{"say", "alice", "hi"}, "wf: Alice is offline\n"},
      {{"say", "al", "hi"},
       "wf: \"al\" matches 2: Alan (id " + format_fingerprint(testing_support::test_device_id(2)) +
           "), Alice (id " + format_fingerprint(testing_support::test_device_id(1)) + ")\n"},
      {{"say", "nobody", "hi"}, "wf: no device called \"nobody\" (try `wf peers`)\n"},
  };
  // A node in the command's process holds the data folder: one command at a
  // time, and one of the slow lookups is enough there.
  if (in_process()) cases.resize(3);
  std::vector<RunningProgram> running;
  std::vector<ProgramRun> runs;
  for (const Case& c : cases) {
    if (in_process()) {
      runs.push_back(c.args[1] == "beta" ? wf_to_beta(c.args) : wf(c.args));
    } else {
      running.push_back(start_wf(c.args));
    }
  }
  for (RunningProgram& r : running) runs.push_back(r.wait());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(runs[i].exit_status, 1) << cases[i].err;
    EXPECT_EQ(runs[i].err, cases[i].err);
    EXPECT_EQ(runs[i].out, "");
  }
}

// The printed code reads back as the link printed under it, which is this
// device's pairing link.
void expect_qr_of_own_link(const std::string& out, const std::string& own_id) {
  const std::vector<std::string> lines = testing::leading_qr_lines(out);
  ASSERT_FALSE(lines.empty()) << out;
  std::size_t header_end = 0;
  for (const std::string& line : lines) header_end += line.size() + 1;
  const std::string scan =
      "\nScan with the Wobblefern app on your phone, or add this link manually:\n";
  ASSERT_EQ(out.substr(header_end, scan.size()), scan);
  const std::size_t link_start = header_end + scan.size();
  const std::string link = out.substr(link_start, out.find('\n', link_start) - link_start);
  auto target = parse_pairing_link(link);
  ASSERT_TRUE(target.ok()) << link;
  EXPECT_EQ(target->id, own_id);
  EXPECT_EQ(testing::decode_qr_lines(lines), link);
}

TEST_P(Commands, QrShowsThePairingLink) {
  start(named("here"), named("beta"), /*link=*/false);
  if (!in_process()) {
    ProgramRun run = wf({"qr"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    expect_qr_of_own_link(run.out, here_.id);
    return;
  }
  // A node of its own stays up for the phone until the user stops it; a
  // hang-up or a termination stops it in order too.
  const std::string standalone =
      "\n(Standalone mode: keep this running until the phone connects; Ctrl+C to quit.)\n";
  for (int signal_number : {SIGINT, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    RunningProgram qr = start_wf({"qr"});
    ASSERT_TRUE(qr.wait_for_output(standalone, static_cast<int>(testing::kPatience.count())));
    EXPECT_FALSE(testing::lock_is_free(here_.dir.path()));
    qr.send_signal(signal_number);
    ProgramRun run = qr.wait();
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with(standalone)) << run.out;
    expect_qr_of_own_link(run.out, here_.id);
    EXPECT_TRUE(testing::lock_is_free(here_.dir.path()));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Commands, ::testing::Values(NodeMode::Service, NodeMode::InProcess),
                         testing::mode_name);

TEST(Backend, ABusyDataFolderWithoutServiceFailsAfterItsRetries) {
  testing::TempDir dir;
  platform::UniqueFd fd(
      ::open((dir.path() + "/wf.lock").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.is_open());
  ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
  ProgramRun run = testing::run_program(WF_PROGRAM, {"peers"},
                                        {{"WOBBLEFERN_DIR", dir.path()}, {"WF_NO_DISCOVERY", "1"}});
  fd.reset();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "wf: Wobblefern is running but not answering\n");
  EXPECT_EQ(run.out, "");
}

// A command that fails after it started a node of its own still stops that
// node in order before it ends: the stop is what writes state.json, which a
// fresh data folder does not have before.
TEST(InProcessCommand, AFailureStillStopsTheNodeInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> args;  // the program, then its arguments
    std::string err;
  };
  const Case cases[] = {
      {"send to no device, after the 10 s the lookup waits",
       {WF_PROGRAM, "send", "nobody", "photo.jpg"},
       "wf: no device called \"nobody\" (try `wf peers`)\n"},
      {"receive in a network namespace of its own, which has no address",
       {"/usr/bin/unshare", "--net", WF_PROGRAM, "receive"},
       "wf: this computer isn't connected to a network\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TestDevice here;
    here.prepare(testing::DeviceSetup{"here", "here", true, {}}, {});
    std::filesystem::remove(here.dir / "state.json");
    ProgramRun run = testing::run_program(
        c.args.front(), std::vector<std::string>(c.args.begin() + 1, c.args.end()), here.env());
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(testing::exists(here.dir / "state.json"));
  }
}

}  // namespace
}  // namespace wf
