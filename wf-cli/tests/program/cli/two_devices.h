// End-to-end tests of `wf`: the real program runs on the data folder of a
// device "here" and talks, over 127.0.0.1, to a device "beta" served by the
// real service program. "here" is either served by its own service program
// or run by each command in its own process; the tests run in both modes.
// Discovery is off: "here" reaches beta through a manual address.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "async/race.h"
#include "async/runtime.h"
#include "identity/identity.h"
#include "ipc/ipc_client.h"
#include "node/node_fixture.h"
#include "run_program.h"
#include "service_client.h"
#include "service_probe.h"
#include "store/config.h"
#include "store/ids_and_text.h"
#include "store/state.h"
#include "store/temp_dir.h"

namespace wf::testing {

enum class NodeMode { Service, InProcess };

inline std::string mode_name(const ::testing::TestParamInfo<NodeMode>& info) {
  return info.param == NodeMode::Service ? "WithService" : "InProcess";
}

inline void PrintTo(NodeMode mode, std::ostream* out) {
  *out << (mode == NodeMode::Service ? "service" : "in process");
}

// How a device's data folder starts.
struct DeviceSetup {
  std::string display_name;
  std::string technical_name;
  bool auto_accept = true;
  State state;  // the saved devices it knows from the start
};

// One device: its data folder, its download folder, its port and id, and
// its service program while one runs.
struct TestDevice {
  TempDir dir;
  TempDir downloads;
  std::uint16_t port = testing_support::free_port();
  std::string id;
  std::optional<RunningProgram> service;

  std::string address() const { return "127.0.0.1:" + std::to_string(port); }

  // Writes the settings and saved state; the identity is made now so that
  // its id is known before any node runs.
  void prepare(const DeviceSetup& setup, std::vector<std::string> manual_peers) {
    auto identity = load_or_create_identity(dir.path());
    ASSERT_TRUE(identity.ok());
    id = identity->device_id;
    Config config;
    config.display_name = setup.display_name;
    config.technical_name = setup.technical_name;
    config.download_dir = downloads.path();
    config.auto_accept = setup.auto_accept;
    config.start_at_login = false;
    config.check_for_updates = false;
    config.tcp_port = port;
    config.manual_peers = std::move(manual_peers);
    ASSERT_TRUE(save_config(dir.path(), config).ok());
    ASSERT_TRUE(save_state(dir.path(), setup.state).ok());
  }

  std::vector<EnvChange> env() const {
    return {{"WOBBLEFERN_DIR", dir.path()}, {"WF_NO_DISCOVERY", "1"}};
  }

  void start_service() { service.emplace(start_program(WF_SERVICE_PROGRAM, {}, env())); }
};

// A device named `name` (display and technical name) that accepts files
// without asking.
inline DeviceSetup accepting_device(std::string name) { return DeviceSetup{name, name, true, {}}; }

class TwoDevices : public ::testing::TestWithParam<NodeMode> {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(4);
    ASSERT_TRUE(rt.ok());
    runtime_ = std::move(*rt);
  }

  bool in_process() const { return GetParam() == NodeMode::InProcess; }

  // Starts beta's service, then prepares "here" (linked to beta through a
  // manual address when `link`, and to the addresses `more_peers` besides)
  // and, with a service, starts its service and waits until it has a
  // session with beta.
  void start(const DeviceSetup& here_setup, const DeviceSetup& beta_setup, bool link = true,
             const std::vector<std::string>& more_peers = {}) {
    beta_name_ = beta_setup.display_name;
    beta_.prepare(beta_setup, {});
    beta_.start_service();
    beta_link_ = connect(beta_.dir.path());
    ASSERT_TRUE(beta_link_.has_value());
    std::vector<std::string> manual;
    if (link) manual.push_back(beta_.address());
    manual.insert(manual.end(), more_peers.begin(), more_peers.end());
    here_.prepare(here_setup, manual);
    if (in_process()) return;
    here_.start_service();
    here_link_ = connect(here_.dir.path());
    ASSERT_TRUE(here_link_.has_value());
    if (link) {
      ASSERT_TRUE(wait_until_online(*here_link_, beta_.id));
    }
  }

  static DeviceSetup named(std::string name) { return accepting_device(std::move(name)); }

  // `wf` with `args` on here's data folder, to its end.
  ProgramRun wf(const std::vector<std::string>& args) {
    return run_program(WF_PROGRAM, args, here_.env());
  }
  RunningProgram start_wf(const std::vector<std::string>& args) {
    return start_program(WF_PROGRAM, args, here_.env());
  }

  // A command that runs a node of its own reaches beta only once that node
  // has dialled and greeted it: `wf send` and `wf say` look for beta for
  // 10 s, `wf peers` and `wf say everyone` give the node 4 s before they
  // act. A crowded machine can hold a node up for longer than that. The
  // helpers below then run the command again, as long as the tests'
  // patience lasts, where a run that missed beta did nothing that a later
  // run could add to. A service has reached beta before the test begins
  // (start()): with it, each command runs once.

  // Whether a command that named beta as `word` printed only the error of
  // a lookup that did not find beta online; it then sent nothing.
  bool missed_beta(const std::string& out, const std::string& err, const std::string& word) const {
    return out.empty() && (err == "wf: no device called \"" + word + "\" (try `wf peers`)\n" ||
                           err == "wf: " + beta_name_ + " is offline\n");
  }

  // `wf` with `args`, a command whose args[1] names beta, to its end; made
  // again while a node of its own missed beta.
  ProgramRun wf_to_beta(const std::vector<std::string>& args) {
    ProgramRun run;
    block_until(
        [&] {
          run = wf(args);
          return !in_process() || run.exit_status != 1 ||
                 !missed_beta(run.out, run.err, args.at(1));
        },
        kPatience, kLookStep);
    return run;
  }

  // `wf` with `args`, a command whose args[1] names beta, started and read
  // until its standard error shows `text`; started again while a node of
  // its own missed beta. The program as it is then, or as it was when
  // `text` did not come.
  RunningProgram start_wf_to_beta(const std::vector<std::string>& args, std::string_view text) {
    const Clock::time_point deadline = Clock::now() + kPatience;
    for (;;) {
      RunningProgram program = start_wf(args);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Short of the deadline, a program that did not show `text` has
      // closed its standard error: all it printed is there.
      if (program.wait_for_output(text, static_cast<int>(left.count()), true) || !in_process() ||
          Clock::now() >= deadline || !missed_beta(program.out(), program.err(), args.at(1))) {
        return program;
      }
      EXPECT_EQ(program.wait().exit_status, 1);
    }
  }

  // What `wf send` shows while the other side has not answered its offer.
  static constexpr std::string_view kWaitingForAnswer = "waiting for the other side to accept";

  // A `wf send` to beta that waits for beta's answer, and the id of its
  // offer as beta was told it.
  struct WaitingSend {
    RunningProgram send;
    std::string tid;  // empty, with a failure of the test, when no offer came
  };

  // Starts `wf send beta <folder>` from here, once start() has started
  // both (beta asking its user about each offer), and reads it until it
  // waits for beta's answer.
  WaitingSend send_waiting_for_beta(const std::string& folder) {
    RunningProgram send = start_wf_to_beta({"send", "beta", folder}, kWaitingForAnswer);
    EXPECT_NE(send.err().find(kWaitingForAnswer), std::string::npos) << send.err();
    std::optional<Event> offer = next_event(
        *beta_link_, [](const Event& e) { return std::holds_alternative<Event::Offer>(e.kind); });
    EXPECT_TRUE(offer.has_value());
    std::string tid = offer ? std::get<Event::Offer>(offer->kind).offer.tid : std::string();
    return {std::move(send), std::move(tid)};
  }

  // Here's row of its outgoing transfer `tid`, as its snapshot lists it
  // now; nothing when it lists none.
  std::optional<TransferSnapshot> here_outgoing_row(const std::string& tid) {
    auto reply = call(*here_link_, Request::Hello{});
    const auto* snapshot = testing_support::reply_as<Reply::Snapshot>(reply);
    if (snapshot == nullptr) return std::nullopt;
    for (const TransferSnapshot& t : snapshot->snapshot.transfers) {
      if (t.tid == tid && t.dir == Direction::Out) return t;
    }
    return std::nullopt;
  }

  // Here's outgoing row of `tid` once it is done; as it last stood when it
  // is not within the tests' patience (nothing: no row).
  std::optional<TransferSnapshot> here_outgoing_row_once_done(const std::string& tid) {
    std::optional<TransferSnapshot> row;
    block_until(
        [&] {
          row = here_outgoing_row(tid);
          return row && row->state == TransferState::Done;
        },
        kPatience, kLookStep);
    return row;
  }

  // How `row` stands, for a failure's message.
  static std::string row_text(const std::optional<TransferSnapshot>& row) {
    if (!row) return "no row";
    return std::string(transfer_state_name(row->state)) + ", " + std::to_string(row->files_done) +
           " files, " + std::to_string(row->done_bytes) + " bytes, " + row->error.value_or("");
  }

  // `wf peers` once it lists beta online; made again while a node of its
  // own had not reached beta in the 4 s it waits. Every run succeeds.
  ProgramRun peers_listing_beta() {
    ProgramRun run;
    block_until(
        [&] {
          run = wf({"peers"});
          EXPECT_EQ(run.exit_status, 0) << run.err;
          return !in_process() || lists_online(run.out, beta_.id);
        },
        kPatience, kLookStep);
    return run;
  }

  // Whether a line of the device list `out` shows the device `id` online.
  static bool lists_online(const std::string& out, const std::string& id) {
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with("\u25CF ") && line.ends_with(" " + format_fingerprint(id))) return true;
    }
    return false;
  }

  // A request to a device's service.
  Result<Reply> call(IpcConnection& link, Request request) {
    return runtime_->block_on(ipc_call(link.client, std::move(request)));
  }

  // The device's saved devices as its node lists them.
  std::vector<PeerInfo> peers_of(IpcConnection& link) {
    auto reply = call(link, Request::Hello{});
    const auto* snapshot = testing_support::reply_as<Reply::Snapshot>(reply);
    return snapshot == nullptr ? std::vector<PeerInfo>{} : snapshot->snapshot.peers;
  }

  // Each look is a call to a service, so they come every 50 ms.
  static constexpr std::chrono::milliseconds kLookStep{50};

  bool wait_until_online(IpcConnection& link, const std::string& id) {
    return block_until(
        [&] {
          for (const PeerInfo& p : peers_of(link)) {
            if (p.id == id && p.online) return true;
          }
          return false;
        },
        kPatience, kLookStep);
  }

  // The entries of a conversation on beta that `match` accepts, once one
  // is there (empty when none came within a minute).
  std::vector<ChatEntry> beta_history(const std::string& conv,
                                      const std::function<bool(const ChatEntry&)>& match) {
    std::vector<ChatEntry> found;
    block_until(
        [&] {
          auto reply = call(*beta_link_, Request::History{conv, 100});
          const auto* history = testing_support::reply_as<Reply::History>(reply);
          found.clear();
          if (history != nullptr) {
            for (const ChatEntry& e : history->entries) {
              if (match(e)) found.push_back(e);
            }
          }
          return !found.empty();
        },
        kPatience, kLookStep);
    return found;
  }

  // The next event of the device that `match` accepts; nothing when none
  // came within 30 s.
  std::optional<Event> next_event(IpcConnection& link,
                                  const std::function<bool(const Event&)>& match) {
    return runtime_->block_on([&]() -> asio::awaitable<std::optional<Event>> {
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      for (;;) {
        auto got = co_await race(link.messages.recv(), deadline);
        if (!got.finished() || !got.value()) co_return std::nullopt;
        auto* event = std::get_if<BackendMsg::Event>(&got.value()->kind);
        if (event != nullptr && match(*event->event)) co_return std::move(*event->event);
      }
    }());
  }

  std::optional<IpcConnection> connect(const std::string& dir) {
    return runtime_->block_on(connect_when_ready(runtime_->handle(), dir));
  }

  // Declared first, so that it goes last, after the connections using it.
  std::unique_ptr<Runtime> runtime_;
  TestDevice here_;
  TestDevice beta_;
  std::string beta_name_;  // as here's node names it
  std::optional<IpcConnection> here_link_;
  std::optional<IpcConnection> beta_link_;
};

}  // namespace wf::testing
