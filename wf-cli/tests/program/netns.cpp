/*
 * Sets up throwaway network namespaces with the `ip` program and runs programs inside them through
 * `ip netns exec`. Each create function builds its object step by step and marks it as owner once
 * the first namespace exists, so an early return lets the destructor undo what was made. Errors
 * travel as text: an empty string is success, anything else reaches the caller in `why_not` beside
 * an empty optional. The multicast DNS daemon sits on top of a namespace pair: a private D-Bus
 * comes up first, then the daemon that needs it.
 */
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "wait_until.h"

namespace wf::testing {

namespace {

using namespace std::chrono_literals;

// The first executable path wins, so the order is the preference. Empty when none can be run,
// which callers check before starting anything.
std::string first_existing(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// Runs `ip` with `args`; "" on success, else what it said.
std::string ip(const std::vector<std::string>& args) {
  const ProgramRun run = run_program(ip_program(), args);
  if (run.exit_status == 0) return {};
  std::string command = "ip";
  for (const std::string& a : args) command += " " + a;
  // Begins with the command itself, so a failure is never empty, even when `ip` printed nothing.
  // Callers tell success from failure by emptiness alone.
  return command + ": " +
         (run.err.empty() ? "exit status " + std::to_string(run.exit_status) : run.err);
}

// The process id keeps test processes running at once apart, the counter keeps calls within one
// process apart: process 4321 gets "4321n0", then "4321n1".
std::string unique_suffix() {
  static std::atomic<int> counter{0};
  return std::to_string(::getpid()) + "n" + std::to_string(counter++);
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

// A file that does not exist yet reads as empty, so a log can be polled before its writer has
// created it.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A system bus of its own: anyone may own names and talk to anyone, as the
// daemon and the programs under test run as the same user.
std::string bus_config(const std::string& socket) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" +
         socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
}

// Tied to the one interface given, so the daemon neither announces nor listens on the loopback of
// its namespace.
std::string daemon_config(const std::string& host_name, const std::string& interface) {
  return "[server]\nhost-name=" + host_name +
         "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" + interface +
         "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
         "[publish]\npublish-hinfo=no\npublish-workstation=no\npublish-addresses=yes\n";
}

}  // namespace

std::string ip_program() {
  return first_existing({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
}

std::optional<NetnsPair> NetnsPair::create(std::string& why_not) {
  if (ip_program().empty()) {
    why_not = "iproute2 (ip) is not installed";
    return std::nullopt;
  }
  NetnsPair pair;
  const std::string suffix = unique_suffix();
  for (int i = 0; i < 2; ++i) {
    pair.names_[i] = "wf-test-" + suffix + (i == 0 ? "a" : "b");
    // Kept shorter than the namespace name because Linux allows 15 characters here: "wf4321n0a"
    // takes 9, and a process id of 7 digits still leaves 4 for the counter.
    pair.interfaces_[i] = "wf" + suffix + (i == 0 ? "a" : "b");
  }
  why_not = ip({"netns", "add", pair.names_[0]});
  if (!why_not.empty()) return std::nullopt;
  pair.owned_ = true;  // from here on the destructor takes down what exists
  // If this fails, the destructor still tries to delete both names; the error for the missing one
  // is ignored.
  if (!(why_not = ip({"netns", "add", pair.names_[1]})).empty()) return std::nullopt;
  // Both ends are created directly inside their namespaces, so neither appears in the test's own.
  if (!(why_not = ip({"link", "add", pair.interfaces_[0], "netns", pair.names_[0], "type", "veth",
                      "peer", "name", pair.interfaces_[1], "netns", pair.names_[1]}))
           .empty()) {
    return std::nullopt;
  }
  for (int i = 0; i < 2; ++i) {
    const std::string& ns = pair.names_[i];
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"-n", ns, "addr", "add", std::string(kAddresses[i]) + "/24",
                                   "brd", "+", "dev", pair.interfaces_[i]},
          std::vector<std::string>{"-n", ns, "link", "set", "lo", "up"},
          std::vector<std::string>{"-n", ns, "link", "set", pair.interfaces_[i], "up"}}) {
      if (!(why_not = ip(step)).empty()) return std::nullopt;
    }
  }
  return pair;
}

// Ownership moves with the object. create() depends on it: its local pair is destroyed on return
// and would otherwise delete the namespaces just handed out.
NetnsPair::NetnsPair(NetnsPair&& other) noexcept
    : names_(other.names_), interfaces_(other.interfaces_), owned_(other.owned_) {
  other.owned_ = false;
}

NetnsPair::~NetnsPair() {
  if (!owned_) return;
  // Deleting a namespace also deletes its end of the veth pair, and with it
  // the other end.
  for (const std::string& ns : names_) (void)ip({"netns", "delete", ns});
}

std::string NetnsPair::add_address(int i, const std::string& address) const {
  return ip({"-n", names_[i], "addr", "add", address + "/24", "dev", interfaces_[i]});
}

// `ip netns exec` replaces itself with the program after switching, so the process started here
// becomes the program itself.
RunningProgram NetnsPair::start(int i, const std::string& program,
                                const std::vector<std::string>& args,
                                const std::vector<EnvChange>& env) const {
  std::vector<std::string> all = {"netns", "exec", names_[i], program};
  all.insert(all.end(), args.begin(), args.end());
  return start_program(ip_program(), all, env);
}

std::optional<LoopbackNamespace> LoopbackNamespace::create(int mtu, std::string& why_not) {
  if (ip_program().empty()) {
    why_not = "iproute2 (ip) is not installed";
    return std::nullopt;
  }
  LoopbackNamespace made;
  made.name_ = "wf-test-" + unique_suffix() + "lo";
  why_not = ip({"netns", "add", made.name_});
  if (!why_not.empty()) return std::nullopt;
  made.owned_ = true;  // from here on the destructor takes it down
  why_not = ip({"-n", made.name_, "link", "set", "lo", "mtu", std::to_string(mtu), "up"});
  if (!why_not.empty()) return std::nullopt;
  return made;
}

LoopbackNamespace::LoopbackNamespace(LoopbackNamespace&& other) noexcept
    : name_(std::move(other.name_)), owned_(other.owned_) {
  other.owned_ = false;
}

// This removes the name; the kernel keeps the namespace itself while a process is still inside.
LoopbackNamespace::~LoopbackNamespace() {
  if (owned_) (void)ip({"netns", "delete", name_});
}

RunningProgram LoopbackNamespace::start(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<EnvChange>& env) const {
  std::vector<std::string> all = {"netns", "exec", name_, program};
  all.insert(all.end(), args.begin(), args.end());
  return start_program(ip_program(), all, env);
}

// setns moves only the calling thread, so the returned Inside must be destroyed on the same
// thread. The way home is opened before the switch, through thread-self, as other threads may be
// elsewhere.
std::optional<LoopbackNamespace::Inside> LoopbackNamespace::enter(std::string& why_not) const {
  const std::string path = "/var/run/netns/" + name_;
  const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = home >= 0 && other >= 0 && ::setns(other, CLONE_NEWNET) == 0;
  // Built before the descriptors are closed, since close may change errno.
  if (!entered) why_not = "cannot enter " + path + ": " + std::strerror(errno);
  if (other >= 0) ::close(other);
  if (!entered) {
    if (home >= 0) ::close(home);
    return std::nullopt;
  }
  return Inside(home);
}

// The emptied source must not go home: enter() returns through a temporary, whose destructor would
// otherwise leave the namespace at once.
LoopbackNamespace::Inside::Inside(Inside&& other) noexcept : home_(other.home_) {
  other.home_ = -1;
}

LoopbackNamespace::Inside::~Inside() {
  if (home_ < 0) return;
  // Back home: a thread that cannot go back would leave every later test
  // of this process in the namespace.
  if (::setns(home_, CLONE_NEWNET) != 0) std::abort();
  ::close(home_);
}

std::optional<MdnsDaemon> MdnsDaemon::start(const NetnsPair& pair, int i, std::string& why_not) {
  const std::string bus_program = first_existing({"/usr/bin/dbus-daemon", "/bin/dbus-daemon"});
  const std::string daemon_program =
      first_existing({"/usr/sbin/avahi-daemon", "/sbin/avahi-daemon"});
  if (bus_program.empty() || daemon_program.empty()) {
    why_not = "avahi-daemon or dbus-daemon is not installed";
    return std::nullopt;
  }
  MdnsDaemon d;
  d.dir_ = std::make_unique<TempDir>();
  const std::string dir = d.dir_->path();
  d.bus_path_ = dir + "/bus";
  const std::string log = dir + "/avahi.log";
  // The index keeps the host names of two daemons on one pair distinct: "wf-test-0-4321" and
  // "wf-test-1-4321".
  if (!write_text(dir + "/bus.conf", bus_config(d.bus_path_)) ||
      !write_text(dir + "/avahi.conf",
                  daemon_config("wf-test-" + std::to_string(i) + "-" + std::to_string(::getpid()),
                                pair.interface(i)))) {
    why_not = "cannot write the daemons' configuration";
    return std::nullopt;
  }
  d.bus_.emplace(pair.start(i, bus_program, {"--config-file=" + dir + "/bus.conf", "--nofork"}));
  // The socket file shows that the bus has bound its address; the daemon is started only after
  // that, because it connects to the bus while starting.
  if (!block_until([&] { return std::filesystem::exists(d.bus_path_); }, 10s)) {
    why_not = "the test's D-Bus did not start";
    return std::nullopt;
  }
  // The daemon keeps its pid file and socket under /run/avahi-daemon: a
  // private /run (in the mount namespace of `ip netns exec`) keeps them
  // apart from any other daemon and leaves the machine's /run untouched.
  const std::string script =
      "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && exec " + daemon_program + " -f " +
      dir + "/avahi.conf --no-drop-root --no-chroot" + " --no-rlimits --no-proc-title 2>" + log;
  // The redirection belongs to the last command only, so a failed mount or mkdir leaves no text in
  // the log. `exec` makes the daemon take the shell's place.
  d.daemon_.emplace(pair.start(i, "/bin/sh", {"-c", script}, {d.bus_env()}));
  if (!block_until(
          [&] { return read_text(log).find("Server startup complete") != std::string::npos; },
          10s)) {
    // Only the log is watched, so a daemon that exits early is also reported after the full ten
    // seconds.
    why_not = "avahi-daemon did not come up: " + read_text(log);
    return std::nullopt;
  }
  return d;
}

}  // namespace wf::testing
