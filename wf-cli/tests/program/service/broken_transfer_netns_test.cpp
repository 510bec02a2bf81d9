// A file transfer broken in the middle, as a user meets it: `wf send` in
// one network namespace sends to a service program in another, joined by a
// veth pair, with discovery on (beacons, and DNS-SD through an mDNS daemon
// per namespace). When the receiving program stops, it takes nothing more
// and the sender's line says "interrupted" at once; when the link goes
// down, which gives the sender no signal at all, its line shows the rate
// falling instead of the last figure. Skipped where namespaces cannot be
// made (not root).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clear_line.h"
#include "ipc/socket_path.h"
#include "netns.h"
#include "run_program.h"
#include "store/atomic_file.h"
#include "store/temp_dir.h"
#include "transfer/progress.h"
#include "transfer_files.h"
#include "wait_until.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::EnvChange;
using testing::kClearLine;
using testing::MdnsDaemon;
using testing::RunningProgram;
using testing::TempDir;

// Large enough that the transfer is still running well after the break.
constexpr std::uint64_t kFileSize = 1ull << 30;
// What the receiver holds when the transfer is broken.
constexpr std::uint64_t kBreakAt = 32ull << 20;

// The rate at the end of each progress line `wf send` printed from `from`
// on: the text after the last " · ".
std::vector<std::string> rates_in(const std::string& err, std::size_t from) {
  std::vector<std::string> rates;
  std::size_t at = err.find(kClearLine, from);
  while (at != std::string::npos) {
    const std::size_t start = at + kClearLine.size();
    const std::size_t next = err.find(kClearLine, start);
    const std::string line =
        err.substr(start, next == std::string::npos ? std::string::npos : next - start);
    const std::size_t dot = line.rfind(" \u00B7 ");
    if (dot != std::string::npos && line.ends_with("/s")) rates.push_back(line.substr(dot + 4));
    at = next;
  }
  return rates;
}

// The largest of the three figures of the sysctl `name` (as "tcp_wmem")
// in namespace `ns`; nothing when it cannot be read.
std::optional<std::uint64_t> tcp_buffer_max(const std::string& ns, const std::string& name) {
  const testing::ProgramRun read = testing::run_program(
      testing::ip_program(), {"netns", "exec", ns, "cat", "/proc/sys/net/ipv4/" + name});
  if (read.exit_status != 0) return std::nullopt;
  std::istringstream figures(read.out);
  std::uint64_t least = 0, usual = 0, most = 0;
  if (!(figures >> least >> usual >> most)) return std::nullopt;
  return most;
}

// What the last line of `wf send` reads.
std::string last_line(const std::string& err) {
  const std::size_t at = err.rfind(kClearLine);
  return at == std::string::npos ? err : err.substr(at + kClearLine.size());
}

class BrokenTransfer : public testing::NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped()) return;
    std::string why_not;
    for (int i = 0; i < 2; ++i) {
      auto mdns = MdnsDaemon::start(*pair_, i, why_not);
      ASSERT_TRUE(mdns.has_value()) << why_not;
      mdns_[i].emplace(std::move(*mdns));
    }
    source_ = folders_.path() + "/big.bin";
    { std::ofstream(source_, std::ios::binary); }
    fs::resize_file(source_, kFileSize);
  }

  std::vector<EnvChange> device(int i, const std::string& name) {
    const std::string dir = folders_.path() + "/" + name;
    fs::create_directories(dir + "/home");
    const std::string text = "{\"display_name\":\"" + name + "\",\"technical_name\":\"" + name +
                             "\",\"download_dir\":\"" + downloads(name) + "\"}";
    EXPECT_TRUE(write_file_atomically(dir + "/config.json", text).ok());
    return {{"WOBBLEFERN_DIR", dir},
            {"HOME", dir + "/home"},
            {"WF_NO_DISCOVERY", std::nullopt},
            mdns_[i]->bus_env()};
  }

  std::string downloads(const std::string& name) const {
    return folders_.path() + "/" + name + "/downloads";
  }

  // The bytes of beta's partial files.
  std::uint64_t beta_holds() const {
    return testing::partial_bytes(downloads("beta") + "/.wobblefern-partial");
  }

  // The most that can be on its way to beta at any moment besides what it
  // has written: what the sender's socket holds (the largest send buffer
  // of its namespace), what beta's socket holds (the largest receive
  // buffer of its own), and what beta holds read and not yet written (two
  // file buffers of 1 MiB, a message or two of the channel: below 4 MiB).
  std::optional<std::uint64_t> on_its_way() const {
    const auto sent = tcp_buffer_max(pair_->name(0), "tcp_wmem");
    const auto received = tcp_buffer_max(pair_->name(1), "tcp_rmem");
    if (!sent || !received) return std::nullopt;
    return *sent + *received + (4ull << 20);
  }

  // Starts the receiving service "beta" in namespace 1 and `wf send` from
  // "alpha" in namespace 0, and waits until beta holds kBreakAt bytes and
  // the sender's line shows a rate.
  void start_transfer() {
    receiver_.emplace(pair_->start(1, WF_SERVICE_PROGRAM, {}, device(1, "beta")));
    ASSERT_TRUE(receiver_->started());
    const auto start_sender = [&] {
      sender_.emplace(pair_->start(0, WF_PROGRAM, {"send", "beta", source_}, device(0, "alpha")));
    };
    start_sender();
    ASSERT_TRUE(sender_->started());
    const fs::path partial = downloads("beta") + "/.wobblefern-partial";
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (testing::partial_bytes(partial) < kBreakAt ||
           !last_line(sender_->err()).ends_with("/s") ||
           last_line(sender_->err()).ends_with(" 0 B/s")) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the transfer did not get going; the sender said: " << sender_->err();
      // Reads what the sender prints meanwhile, and ends early if it stops.
      if (!sender_->wait_for_output("\n", 10, true)) continue;
      // On a busy machine the two mDNS daemons may not have met yet when
      // the sender gives up looking for beta: it is sent again.
      const std::string said = sender_->err();
      ASSERT_TRUE(said.find("no device called") != std::string::npos ||
                  said.find("beta is offline") != std::string::npos)
          << said;
      sender_->wait();
      start_sender();
    }
    ASSERT_EQ(sender_->err().find("interrupted"), std::string::npos) << sender_->err();
  }

  std::optional<MdnsDaemon> mdns_[2];
  TempDir folders_;
  std::string source_;
  std::optional<RunningProgram> receiver_, sender_;
};

// The receiving program ends the transfer at once when it ends, whether
// it is killed outright or asked to stop (as `kill` and `wf service stop`
// do), which ends its transfers before its other work (and before the
// grace it gives its sessions). So the sender's line says "interrupted"
// for the end of the connection, which it names, not for the receiver's
// silence, after which a sender gives up only a minute later
// (kStoppedResponding). That the end comes at once is seen in what the
// receiver takes: the sender is held (SIGSTOP) while the receiver is told
// to stop, and goes on (SIGCONT) once the receiver has begun stopping (its
// local socket is gone) or has ended; of what it sends from then on the
// receiver takes nothing, so its partial files grow by no more than what
// was already on its way. A receiver that went on receiving until the end
// of its grace would take what the sender sends meanwhile.
TEST_F(BrokenTransfer, TheSenderSaysInterruptedAtOnceWhenTheReceiverStops) {
  for (const int signal_number : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal_number == SIGKILL ? "SIGKILL" : "SIGTERM");
    start_transfer();
    if (HasFatalFailure()) return;
    const std::optional<std::uint64_t> bound = on_its_way();
    ASSERT_TRUE(bound.has_value());
    const std::string beta_socket = socket_path(folders_.path() + "/beta");
    ASSERT_TRUE(fs::exists(beta_socket)) << beta_socket;
    sender_->send_signal(SIGSTOP);
    const std::uint64_t held = beta_holds();
    const auto stopped = std::chrono::steady_clock::now();
    receiver_->send_signal(signal_number);
    if (signal_number == SIGKILL) {
      (void)receiver_->wait();
    } else {
      EXPECT_TRUE(testing::block_until([&] { return !fs::exists(beta_socket); }))
          << "the receiver did not begin to stop";
    }
    sender_->send_signal(SIGCONT);
    constexpr std::string_view kSaid = "interrupted (";
    const bool said =
        sender_->wait_for_output(kSaid, static_cast<int>(testing::kPatience.count()), true);
    const std::string line = last_line(sender_->err());
    const auto waited = (std::chrono::steady_clock::now() - stopped) / 1ms;
    EXPECT_TRUE(said) << "after " << waited << " ms the sender's line still read: " << line;
    if (said) std::cout << "the sender said interrupted after " << waited << " ms\n";
    // "interrupted (REASON), will resume; next try at …"
    const std::size_t at = line.find(kSaid);
    if (at != std::string::npos) {
      const std::size_t from = at + kSaid.size();
      EXPECT_NE(line.substr(from, line.find("), will resume", from) - from), kStoppedResponding)
          << line;
    }
    (void)receiver_->wait();
    const std::uint64_t kept = beta_holds();
    EXPECT_GE(kept, held) << "what arrived stays for the resumption";
    const std::uint64_t taken = kept > held ? kept - held : 0;
    std::cout << "the receiver took " << taken << " bytes after it was told to stop\n";
    EXPECT_LE(taken, *bound) << "of at most " << *bound << " on their way";
    sender_.reset();
    receiver_.reset();
    // Beta starts again as the same device: only what it received goes.
    // (A beta with a new identity would be a second device of that name,
    // and the mDNS daemon beside the sender may still hold the stopped
    // one's announcement: the sender would then find "beta" twice.)
    fs::remove_all(folders_.path() + "/alpha");
    fs::remove_all(downloads("beta"));
  }
}

// A link that goes down tells the sender nothing; its line shows the rate
// falling to 0 over the rate's window while the transfer waits.
TEST_F(BrokenTransfer, TheRateFallsWhenTheLinkGoesDown) {
  start_transfer();
  if (HasFatalFailure()) return;
  const testing::ProgramRun down = testing::run_program(
      testing::ip_program(), {"-n", pair_->name(1), "link", "set", pair_->interface(1), "down"});
  ASSERT_EQ(down.exit_status, 0) << down.err;
  // From the last line before: the rate while the bytes moved.
  const std::size_t from = sender_->err().rfind(kClearLine);
  std::vector<std::string> rates;
  // Each look waits up to 100 ms for a new line: no pause between looks.
  testing::block_until(
      [&] {
        sender_->wait_for_output("\n", 100, true);
        rates = rates_in(sender_->err(), from);
        return !rates.empty() && rates.back() == "0 B/s";
      },
      testing::kPatience, 0ms);
  ASSERT_FALSE(rates.empty()) << "the line stood still: " << last_line(sender_->err());
  EXPECT_EQ(rates.back(), "0 B/s");
  // It falls from the moving figure through figures between, not straight
  // to 0.
  std::vector<std::string> distinct;
  for (const std::string& r : rates) {
    if (distinct.empty() || distinct.back() != r) distinct.push_back(r);
  }
  EXPECT_GE(distinct.size(), 3u);
  EXPECT_EQ(sender_->err().find("interrupted", from), std::string::npos);
}

}  // namespace
}  // namespace wf
