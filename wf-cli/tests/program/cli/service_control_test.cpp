// `wf service ...` end to end: the real `wf` and the real service program in
// a temporary data folder and home folder; and where `wf` looks for the
// service program.
#include "cli/service_control.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/command.h"
#include "ipc/request.h"
#include "ipc/scripted_server.h"
#include "ipc/server_msg.h"
#include "ipc/socket_path.h"
#include "node/node_fixture.h"
#include "platform/launch_agent.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"
#include "run_program.h"
#include "service_probe.h"
#include "store/temp_dir.h"
#include "util/version.h"

namespace wf {
namespace {

using testing::connect_to;
using testing::EnvChange;
using testing::lock_is_free;
using testing::ProgramRun;
using testing::TempDir;

std::string canonical(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out = real;
  std::free(real);
  return out;
}

void make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  ASSERT_FALSE(ec) << path << ": " << ec.message();
}

void copy_program(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, ec);
  ASSERT_FALSE(ec) << to << ": " << ec.message();
  ASSERT_EQ(::chmod(to.c_str(), 0755), 0);
}

TEST(ServiceProgramPath, TheFirstRegularFileOfTheTwoPlacesMadeCanonical) {
  TempDir root;
  const std::string bundle = "Library/LoginItems/Wobblefern Service.app/Contents/MacOS";
  for (const char* folder : {"next", "app/Contents/MacOS", "solo/bin", "linked", "tolink"}) {
    make_dirs(root / folder);
  }
  testing::write_bytes(root / "next/wf", "");
  testing::write_bytes(root / "next/wobblefern-service", "");
  make_dirs(root / ("app/Contents/" + bundle));
  testing::write_bytes(root / ("app/Contents/" + bundle + "/wobblefern-service"), "");
  // Folders of that name, in the first place only or in both.
  make_dirs(root / "solo/bin/wobblefern-service");
  make_dirs(root / "app/Contents/MacOS/wobblefern-service");
  ASSERT_EQ(::symlink((root / "next/wf").c_str(), (root / "linked/wf").c_str()), 0);
  ASSERT_EQ(::symlink((root / "next/wobblefern-service").c_str(),
                      (root / "tolink/wobblefern-service").c_str()),
            0);

  struct Case {
    std::string program;
    std::optional<std::string> found;
  };
  const std::string base = canonical(root.path());
  const Case cases[] = {
      {root / "next/wf", base + "/next/wobblefern-service"},
      // A folder of that name does not count: the bundle's file does.
      {root / "app/Contents/MacOS/wf", base + "/app/Contents/" + bundle + "/wobblefern-service"},
      {root / "solo/bin/wf", std::nullopt},
      {root / "app/Contents/wf", std::nullopt},
      // The program's own links are followed first; the service program's
      // path is made canonical too.
      {root / "linked/wf", base + "/next/wobblefern-service"},
      {root / "tolink/wf", base + "/next/wobblefern-service"},
      {"/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_service_program(c.program), c.found) << c.program;
}

// Asks the service of `data_dir` one request after hello, on a plain
// blocking connection: the answer to it, or nothing.
std::optional<ServerMsg> ask(const std::string& data_dir, const Request& request) {
  const int fd = connect_to(socket_path(data_dir));
  if (fd < 0) return std::nullopt;
  testing::ServiceConn conn(fd);
  std::string lines;
  append_request_line(lines, 1, Request::Hello{ClientRole::Cli});
  append_request_line(lines, 2, request);
  conn.write(lines);
  while (auto line = conn.read_line()) {
    auto msg = server_msg_from_json(*line);
    if (!msg) continue;
    auto* reply = std::get_if<ServerMsg::Reply>(&msg->kind);
    auto* error = std::get_if<ServerMsg::Error>(&msg->kind);
    if ((reply && reply->id == 2) || (error && error->id == 2)) return std::move(*msg);
  }
  return std::nullopt;
}

std::optional<Snapshot> snapshot_of(const std::string& data_dir) {
  auto answer = ask(data_dir, Request::Hello{ClientRole::Cli});
  if (!answer) return std::nullopt;
  auto* reply = std::get_if<ServerMsg::Reply>(&answer->kind);
  auto* snapshot = reply ? std::get_if<Reply::Snapshot>(&reply->ok.kind) : nullptr;
  if (snapshot == nullptr) return std::nullopt;
  return snapshot->snapshot;
}

// A home folder and a data folder of their own, the environment that points
// `wf` and the service program at them, and the end of whatever service
// still runs there when the test ends.
class ServiceControl : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dirs(home());
    ASSERT_EQ(::mkdir(data().c_str(), 0700), 0);
    testing_support::write_config(data(), "gamma", testing_support::free_port());
  }

  void TearDown() override {
    const platform::UniqueFd fd(connect_to(socket_path(data())));
    if (fd.is_open()) {
      // Not a child of the test: it was started by `wf`, detached.
      ucred cred{};
      socklen_t size = sizeof cred;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0) {
        ::kill(cred.pid, SIGTERM);
      }
    }
    // A test that never started a service has no lock file.
    EXPECT_TRUE(!testing::exists(data() + "/wf.lock") || goes_down());
  }

  std::string home() const { return root_ / "home"; }
  std::string data() const { return root_ / "data"; }
  std::string unit() const { return home() + "/.config/systemd/user/net.wobblefern.service"; }
  std::string wants_link() const {
    return home() + "/.config/systemd/user/default.target.wants/net.wobblefern.service";
  }

  std::vector<EnvChange> env() const {
    return {{"HOME", home()},
            {"WOBBLEFERN_DIR", data()},
            {"WF_NO_DISCOVERY", "1"},
            {"XDG_CONFIG_HOME", std::nullopt}};
  }
  ProgramRun wf(const std::vector<std::string>& args, const std::string& program = WF_PROGRAM) {
    return testing::run_program(program, args, env());
  }
  testing::RunningProgram start_wf(const std::vector<std::string>& args) {
    return testing::start_program(WF_PROGRAM, args, env());
  }

  // The service programs running on this test's data folder, found by the
  // program file and the environment each was started with.
  std::size_t service_programs_here() const {
    const std::string program = canonical(WF_SERVICE_PROGRAM);
    const std::string mine = std::string(1, '\0') + "WOBBLEFERN_DIR=" + data() + '\0';
    std::size_t found = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      std::error_code gone;  // a process may end while it is looked at
      if (std::filesystem::read_symlink(entry.path() / "exe", gone) != program) continue;
      const std::string environment = '\0' + testing::read_bytes(entry.path() / "environ");
      if (environment.find(mine) != std::string::npos) ++found;
    }
    EXPECT_FALSE(ec) << ec.message();
    return found;
  }

  void expect_run(const std::vector<std::string>& args, int status, const std::string& out,
                  const std::string& err = "", const std::string& program = WF_PROGRAM) {
    ProgramRun run = wf(args, program);
    std::string words;
    for (const std::string& a : args) words += " " + a;
    EXPECT_EQ(run.exit_status, status) << words << ": " << run.err;
    EXPECT_EQ(run.out, out) << words;
    EXPECT_EQ(run.err, err) << words;
  }

  // The partial folder of the default download folder.
  std::string partial_folder() const {
    return home() + "/Downloads/Wobblefern/.wobblefern-partial";
  }

  // Leaves `count` unfinished downloads without a record in the default
  // download folder: a service clears them away as it comes up, and takes
  // a while to.
  void leave_unfinished_downloads(int count) {
    make_dirs(home() + "/Downloads/Wobblefern");
    const std::string partial = partial_folder();
    for (int i = 0; i <= count; ++i) {
      const std::string folder = i == 0 ? partial : partial + "/" + std::to_string(i);
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder << ": " << std::strerror(errno);
    }
  }

  // A copy of `wf` in a folder of its own (made the first time), beside a
  // service program that is a shell script with the body `script`: the
  // copy's path.
  std::string wf_beside_script(const std::string& script) {
    const std::string folder = root_ / "bin";
    if (!testing::exists(folder + "/wf")) {
      make_dirs(folder);
      copy_program(WF_PROGRAM, folder + "/wf");
    }
    const std::string service = folder + "/wobblefern-service";
    testing::write_bytes(service, "#!/bin/sh\n" + script + "\n");
    EXPECT_EQ(::chmod(service.c_str(), 0755), 0);
    return folder + "/wf";
  }

  bool answering() const { return platform::UniqueFd(connect_to(socket_path(data()))).is_open(); }
  bool comes_up() const {
    return testing::block_until([&] { return answering(); });
  }
  bool goes_down() const {
    return testing::block_until([&] { return lock_is_free(data()); });
  }

  std::string running_line(const Snapshot& s, int online) const {
    return "running: gamma (gamma) \u00b7 id " + s.fingerprint + " \u00b7 TCP " +
           std::to_string(s.tcp_port) + " \u00b7 " + std::to_string(online) + " online\n";
  }

  TempDir root_;
};

TEST_F(ServiceControl, StartsReportsAndStopsTheServiceProgram) {
  expect_run({"service", "status"}, 0, "not running\nstart at login: no\n");
  expect_run({"service", "stop"}, 0, "not running\n");
  expect_run({"update"}, 1, "",
             "wf: the Wobblefern service is not running (start it with `wf service start`)\n");

  expect_run({"service", "start"}, 0, "started\n");
  ASSERT_TRUE(comes_up());
  expect_run({"service", "start"}, 0, "already running\n");
  std::optional<Snapshot> snapshot = snapshot_of(data());
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->fingerprint.size(), 14u);
  expect_run({"service", "status"}, 0, running_line(*snapshot, 0) + "start at login: no\n");
  // The service has no source of updates; it says so.
  expect_run({"update", "--check"}, 1, "", "wf: no update service is available\n");
  expect_run({"service", "restart"}, 2, "", std::string(USAGE) + "\n");

  expect_run({"service", "stop"}, 0, "stopped\n");
  EXPECT_TRUE(goes_down());
  expect_run({"service", "status"}, 0, "not running\nstart at login: no\n");
}

// A service program that ends before it answers is a failure, with its
// reason: here the data folder is held by a node that runs standalone, as
// the `wf` screen does when no service runs.
TEST_F(ServiceControl, StartFailsWithTheReasonWhenTheServiceEndsAtOnce) {
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime.ok());
  std::shared_ptr<Node> standalone = runtime.value()->block_on(
      testing_support::start_test_node(runtime.value()->handle(), data()));
  ASSERT_TRUE(standalone != nullptr);

  expect_run({"service", "start"}, 1, "",
             "wf: the Wobblefern service did not start: Wobblefern is already running\n");
  expect_run({"service", "status"}, 0, "not running\nstart at login: no\n");

  runtime.value()->block_on(stop_node(standalone));
  expect_run({"service", "start"}, 0, "started\n");
  // It answered before `wf` said so.
  EXPECT_TRUE(answering());
  expect_run({"service", "stop"}, 0, "stopped\n");
}

// What a service program that ended before it answered printed, or how it
// ended: its last line is the reason, the lines before it are shown as they
// came. What a service that comes up prints meanwhile is shown too.
TEST_F(ServiceControl, StartShowsWhatTheServiceProgramSaid) {
  struct Case {
    std::string script;  // the body of the service program, a shell script
    int status;
    std::string out, err;
  };
  const std::string prefix = "wf: the Wobblefern service did not start: ";
  const Case cases[] = {
      {"echo 'wobblefern-service: a warning' >&2\n"
       "echo 'wobblefern-service: the reason' >&2\nexit 1",
       1, "", "wobblefern-service: a warning\n" + prefix + "the reason\n"},
      {"echo 'on standard output, \033[31mred'\nexit 1", 1, "",
       prefix + "on standard output, red\n"},
      {"exit 3", 1, "", prefix + "it ended with exit status 3\n"},
      {"exit 0", 1, "", prefix + "it ended with exit status 0\n"},
      {"kill -9 $$", 1, "", prefix + "it was ended by signal 9\n"},
      {"echo 'wobblefern-service: note' >&2\nexec '" + std::string(WF_SERVICE_PROGRAM) + "'", 0,
       "started\n", "wobblefern-service: note\n"},
  };
  for (const Case& c : cases) {
    expect_run({"service", "start"}, c.status, c.out, c.err, wf_beside_script(c.script));
  }
  EXPECT_TRUE(answering());
  expect_run({"service", "stop"}, 0, "stopped\n");
}

// Two starts at the same moment, a few times over: one starts the service
// and the other finds it running. Neither fails, neither shows what a
// second service program said, and one service runs afterwards. Each time
// the service takes a while to answer, as it first clears away a great
// many unfinished downloads without a record: a second service program
// long gives up on the data folder before then.
TEST_F(ServiceControl, TwoStartsAtOnceBothSucceedAndLeaveOneService) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(leave_unfinished_downloads(200));
    std::vector<testing::RunningProgram> starts;
    for (int i = 0; i < 2; ++i) starts.push_back(start_wf({"service", "start"}));
    std::vector<std::string> said;
    for (testing::RunningProgram& start : starts) {
      const ProgramRun run = start.wait();
      EXPECT_EQ(run.exit_status, 0) << run.err;
      // The start that found the service running started nothing; the
      // other shows what its service said as it came up (a busy port, on
      // a crowded machine), and nothing of a second service program.
      if (run.out == "already running\n") {
        EXPECT_EQ(run.err, "");
      }
      EXPECT_EQ(run.err.find("already running"), std::string::npos) << run.err;
      said.push_back(run.out);
    }
    std::sort(said.begin(), said.end());
    EXPECT_EQ(said, (std::vector<std::string>{"already running\n", "started\n"}));
    EXPECT_TRUE(answering());
    EXPECT_EQ(service_programs_here(), 1u);
    expect_run({"service", "stop"}, 0, "stopped\n");
    ASSERT_TRUE(goes_down());
  }
}

// A service program started directly (at login, or by hand) that is slow
// to come up, as it first clears away a great many unfinished downloads,
// and a start right after it: the start's own program loses the data
// folder to that service, and the start waits for it and finds it
// running; should that service fail before it answers, the start fails
// with what its own program said. The direct service is held (stopped)
// while it clears, until the start has seen its own program end, so that
// the start meets it coming up however fast the machine. The start's
// program is the real one, run by a script that tells when it has lost.
TEST_F(ServiceControl, AStartWaitsForAServiceStartedDirectlyWhileItComesUp) {
  const std::string said = root_ / "said", script_pid = root_ / "script-pid";
  const std::string program =
      wf_beside_script("echo $$ >'" + script_pid + "'\n'" + canonical(WF_SERVICE_PROGRAM) +
                       "' 2>'" + said + "'\nstatus=$?\ncat '" + said + "' >&2\nexit $status");
  struct Case {
    bool socket_in_the_way;  // the direct service fails once it has cleared
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {false, 0, "already running\n", ""},
      {true, 1, "", "wf: the Wobblefern service did not start: Wobblefern is already running\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket_in_the_way ? "the socket is in the way" : "the service comes up");
    // The direct service comes up, or fails, in its own time, and is gone.
    auto settle = [&](testing::RunningProgram& direct) {
      if (c.socket_in_the_way) {
        ASSERT_TRUE(direct.wait_for_output("is in the way and is not a socket\n",
                                           static_cast<int>(testing::kPatience.count()),
                                           /*from_err=*/true))
            << direct.err();
        EXPECT_EQ(direct.wait().exit_status, 1);
        ASSERT_EQ(::unlink(socket_path(data()).c_str()), 0);
      } else {
        ASSERT_TRUE(comes_up());
        EXPECT_EQ(service_programs_here(), 1u);
        expect_run({"service", "stop"}, 0, "stopped\n");
        EXPECT_EQ(direct.wait().exit_status, 0);
      }
      ASSERT_TRUE(goes_down());
    };

    // Held as soon as it holds the data folder; should it have cleared
    // every download by then, it goes, and comes again with more.
    std::optional<testing::RunningProgram> direct;
    for (int count = 2000; !direct; count *= 2) {
      ASSERT_LE(count, 64000) << "the service never was held while it cleared";
      ASSERT_NO_FATAL_FAILURE(leave_unfinished_downloads(count));
      if (c.socket_in_the_way) testing::write_bytes(socket_path(data()), "");
      testing::RunningProgram started = testing::start_program(WF_SERVICE_PROGRAM, {}, env());
      ASSERT_TRUE(started.started());
      ASSERT_TRUE(testing::block_until(
          [&] { return platform::lock_holder(data() + "/wf.lock") == started.pid(); },
          testing::kPatience, std::chrono::milliseconds(1)));
      started.send_signal(SIGSTOP);
      // The partial folder goes when the last download has.
      if (testing::exists(partial_folder())) {
        direct.emplace(std::move(started));
      } else {
        started.send_signal(SIGCONT);
        ASSERT_NO_FATAL_FAILURE(settle(started));
      }
    }

    ::unlink(said.c_str());
    ::unlink(script_pid.c_str());
    testing::RunningProgram start = testing::start_program(program, {"service", "start"}, env());
    ASSERT_TRUE(start.started());
    // The start's program lost the data folder, and the start has seen it
    // end (it has reaped the script).
    ASSERT_TRUE(testing::block_until([&] {
      return testing::read_bytes(said) == "wobblefern-service: Wobblefern is already running\n";
    }));
    const std::string script =
        "/proc/" + std::to_string(std::stoi(testing::read_bytes(script_pid)));
    ASSERT_TRUE(testing::block_until([&] { return !testing::exists(script); }));
    direct->send_signal(SIGCONT);

    const ProgramRun run = start.wait();
    EXPECT_EQ(run.exit_status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    ASSERT_NO_FATAL_FAILURE(settle(*direct));
  }
}

TEST_F(ServiceControl, StatusCountsTheDevicesOnline) {
  TempDir beta_dir;
  testing_support::write_config(beta_dir.path(), "beta", testing_support::free_port());
  testing::RunningProgram beta = testing::start_program(
      WF_SERVICE_PROGRAM, {}, {{"WOBBLEFERN_DIR", beta_dir.path()}, {"WF_NO_DISCOVERY", "1"}});
  expect_run({"service", "start"}, 0, "started\n");
  ASSERT_TRUE(comes_up());
  ASSERT_TRUE(testing::block_until([&] { return snapshot_of(beta_dir.path()).has_value(); }));
  std::optional<Snapshot> b = snapshot_of(beta_dir.path());
  ASSERT_TRUE(b.has_value());

  const std::string link = "wobblefern://add?id=" + b->device_id +
                           "&p=" + std::to_string(b->tcp_port) + "&h=127.0.0.1&n=beta";
  auto added = ask(data(), Request::AddFromLink{link});
  ASSERT_TRUE(added && std::holds_alternative<ServerMsg::Reply>(added->kind));
  std::optional<Snapshot> mine;
  ASSERT_TRUE(testing::block_until([&] {
    mine = snapshot_of(data());
    return mine && mine->peers.size() == 1 && mine->peers[0].online;
  }));
  expect_run({"service", "status"}, 0, running_line(*mine, 1) + "start at login: no\n");
  expect_run({"service", "stop"}, 0, "stopped\n");
}

TEST_F(ServiceControl, InstallStartsAtLoginAndUninstallStops) {
  const std::string service = canonical(WF_SERVICE_PROGRAM);
  expect_run({"service", "install"}, 0, "Wobblefern now starts at login (" + service + ")\n");
  EXPECT_EQ(testing::read_bytes(unit()),
            "[Unit]\n"
            "Description=Wobblefern service\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"" +
                service +
                "\"\n"
                "\n"
                "[Install]\n"
                "WantedBy=default.target\n");
  EXPECT_EQ(canonical(wants_link()), canonical(unit()));
  ASSERT_TRUE(comes_up());
  std::optional<Snapshot> snapshot = snapshot_of(data());
  ASSERT_TRUE(snapshot.has_value());
  expect_run({"service", "status"}, 0, running_line(*snapshot, 0) + "start at login: yes\n");
  // Installed again while running: the file is rewritten, and the service
  // that runs is the one that answers afterwards.
  expect_run({"service", "install"}, 0, "Wobblefern now starts at login (" + service + ")\n");
  std::optional<Snapshot> again = snapshot_of(data());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->tcp_port, snapshot->tcp_port);

  expect_run({"service", "uninstall"}, 0, "Wobblefern no longer starts at login\n");
  EXPECT_FALSE(testing::exists(unit()));
  EXPECT_FALSE(testing::exists(wants_link()));
  EXPECT_TRUE(goes_down());
  expect_run({"service", "uninstall"}, 0, "Wobblefern no longer starts at login\n");
  expect_run({"service", "status"}, 0, "not running\nstart at login: no\n");
}

TEST_F(ServiceControl, LooksForTheServiceProgramNextToTheRealWf) {
  // Characters that property lists and unit files must escape.
  const std::string folder = root_ / "a&b<c>\"d %e";
  make_dirs(folder);
  copy_program(WF_PROGRAM, folder + "/wf");
  const std::string link = root_ / "wf-link";
  ASSERT_EQ(::symlink((folder + "/wf").c_str(), link.c_str()), 0);
  const std::string not_found = "wf: wobblefern-service was not found next to wf\n";

  expect_run({"service", "start"}, 1, "", not_found, link);
  expect_run({"service", "install"}, 1, "", not_found, link);
  EXPECT_FALSE(testing::exists(unit()));
  make_dirs(folder + "/wobblefern-service");
  expect_run({"service", "start"}, 1, "", not_found, link);
  ASSERT_EQ(::rmdir((folder + "/wobblefern-service").c_str()), 0);

  copy_program(WF_SERVICE_PROGRAM, folder + "/wobblefern-service");
  const std::string service = canonical(folder) + "/wobblefern-service";
  expect_run({"service", "install"}, 0, "Wobblefern now starts at login (" + service + ")\n", "",
             link);
  const std::string text = testing::read_bytes(unit());
  EXPECT_EQ(text, platform::systemd_unit_text(service));
  EXPECT_NE(text.find("/a&b<c>\\\"d %%e/wobblefern-service\""), std::string::npos) << text;
  ASSERT_TRUE(comes_up());
  expect_run({"service", "uninstall"}, 0, "Wobblefern no longer starts at login\n", "", link);
  EXPECT_TRUE(goes_down());
}

TEST_F(ServiceControl, InstalledProgramsRunFromAnywhereAndRegisterTheInstalledService) {
  const std::string prefix = root_ / "prefix";
  ProgramRun installed =
      testing::run_program(WF_CMAKE_COMMAND, {"--install", WF_BINARY_DIR, "--prefix", prefix});
  ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;

  // Found on PATH and run from another folder, with the build out of sight.
  ProgramRun version = testing::run_program("/bin/sh", {"-c", "cd / && wf --version"},
                                            {{"PATH", prefix + "/bin:/usr/bin:/bin"}});
  EXPECT_EQ(version.exit_status, 0) << version.err;
  EXPECT_EQ(version.out, "wf " + std::string(VERSION) + "\n");

  // The service program lies beside the installed `wf`, so that is the
  // one the unit starts.
  const std::string wf_installed = prefix + "/bin/wf";
  const std::string service = canonical(prefix) + "/bin/wobblefern-service";
  expect_run({"service", "install"}, 0, "Wobblefern now starts at login (" + service + ")\n", "",
             wf_installed);
  EXPECT_EQ(testing::read_bytes(unit()), platform::systemd_unit_text(service));
  ASSERT_TRUE(comes_up());
  expect_run({"service", "uninstall"}, 0, "Wobblefern no longer starts at login\n", "",
             wf_installed);
  EXPECT_TRUE(goes_down());
}

}  // namespace
}  // namespace wf
