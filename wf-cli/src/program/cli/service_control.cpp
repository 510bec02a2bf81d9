#include "cli/service_control.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "async/race.h"
#include "async/runtime.h"
#include "cli/actions.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/terminal_text.h"
#include "ipc/ipc_client.h"
#include "node/lock_file.h"
#include "platform/launch_agent.h"
#include "platform/platform.h"
#include "store/atomic_file.h"
#include "store/dirs.h"

namespace wf {

namespace {

// The service program's folder inside the login-item bundle, relative to
// the folder of `wf`.
constexpr std::string_view kBundleFolder =
    "../Library/LoginItems/Wobblefern Service.app/Contents/MacOS";

// `path` with symbolic links and "." and ".." resolved; unchanged when that
// fails.
std::string canonical_or_same(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folder that holds `path`; nothing for a path without one ("/").
std::optional<std::string> parent_folder(const std::string& path) {
  if (path.empty() || path == "/") return std::nullopt;
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// How often a service that is starting is looked at.
constexpr auto kStartPoll = std::chrono::milliseconds(20);

// What a starting service printed that is kept: its last 64 KiB.
constexpr std::size_t kKeptOutput = 64 * 1024;

constexpr std::string_view kServiceProgramPrefix = "wobblefern-service: ";

// Appends what the pipe `fd` holds now to `out`, keeping its end.
void read_available(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = platform::retry_on_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n <= 0) break;  // drained (EAGAIN), or the program has closed it
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > kKeptOutput) out.erase(0, out.size() - kKeptOutput);
}

// Splits off the last line of `output`, without its line end and the
// program's name in front; `output` keeps the lines before it.
std::string take_last_line(std::string& output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  const std::size_t start = output.find_last_of('\n') + 1;  // 0 when there is none
  std::string line = output.substr(start);
  output.erase(start);
  if (line.starts_with(kServiceProgramPrefix)) line.erase(0, kServiceProgramPrefix.size());
  return line;
}

// `text`, lines of the service program, each made safe for the terminal
// and ended by a line end.
std::string safe_lines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out += terminal_safe(text.substr(0, end)) + "\n";
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

// Why a service program that ended before it answered did so: the last
// line it printed, else how it ended. The lines before that line are
// printed as they came.
Error start_failure(std::string output, const platform::ChildEnd& end) {
  std::string reason = take_last_line(output);
  print_err(safe_lines(output));
  if (reason.empty()) {
    reason = end.signal != 0 ? "it was ended by signal " + std::to_string(end.signal)
                             : "it ended with exit status " + std::to_string(end.exit_status);
  }
  return Error(terminal_safe(reason)).context(std::string(kServiceDidNotStart));
}

// Whether the data folder `dir` is held by a service program: a process of
// that name holds its lock file. One that does not answer yet is coming
// up (started at login, or by hand, and slow to start with many unfinished
// downloads to clear, say). A node of another kind (one that the `wf`
// screen runs itself) is not a service, nor a holder the system cannot
// name.
bool held_by_service_program(const std::string& dir) {
  const std::optional<pid_t> holder = platform::lock_holder(join_path(dir, kLockFileName));
  if (!holder) return false;
  const std::optional<std::string> program = platform::process_program_path(*holder);
  if (!program) return false;
  return std::string_view(*program).substr(program->find_last_of('/') + 1) == kServiceProgramName;
}

// How often a start looks whether another start has ended.
constexpr auto kStartLockPoll = std::chrono::milliseconds(50);

// The data folder `dir` locked for this start alone, once no other start
// holds it; it is made first, as the service would make it. Nothing where
// it cannot be made or locked at all (the start then goes on alone, as
// the service will say what is wrong). The error kServiceDidNotAnswer when
// another start holds it until `deadline`.
asio::awaitable<Result<std::optional<LockFile>>> hold_start(const std::string& dir,
                                                            Clock::time_point deadline) {
  if (!create_dir_all(dir)) co_return std::optional<LockFile>();
  for (;;) {
    Result<std::optional<LockFile>> locked = LockFile::try_lock_folder(dir);
    if (!locked) co_return std::optional<LockFile>();
    if (*locked) co_return std::move(*locked);
    if (Clock::now() >= deadline) co_return Error(std::string(kServiceDidNotAnswer));
    co_await sleep_for(kStartLockPoll);
  }
}

// Quit, for a service that is running; its answer does not matter, and a
// service that went away meanwhile has stopped anyway.
asio::awaitable<void> send_quit(IpcClient client) {
  Request quit = Request::Quit{};
  (void)co_await ipc_call(std::move(client), std::move(quit));
}

std::string running_line(const Snapshot& snapshot) {
  std::size_t online = 0;
  for (const PeerInfo& peer : snapshot.peers) online += peer.online ? 1 : 0;
  return "running: " + terminal_safe(snapshot.config.display_name) + " (" +
         snapshot.config.technical_name + ") \u00b7 id " + snapshot.fingerprint + " \u00b7 TCP " +
         std::to_string(snapshot.tcp_port) + " \u00b7 " + std::to_string(online) + " online\n";
}

std::string login_line() {
  return std::string("start at login: ") + (platform::launch_agent_installed() ? "yes" : "no") +
         "\n";
}

// How often a service that is stopping is looked at.
constexpr auto kStopPoll = std::chrono::milliseconds(20);

// Whether the process `pid` ends within `patience`.
asio::awaitable<bool> process_ends(pid_t pid, std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  while (!platform::process_has_ended(pid)) {
    if (Clock::now() >= deadline) co_return false;
    co_await sleep_for(kStopPoll);
  }
  co_return true;
}

// The subcommands, given the connection when the service answered.
asio::awaitable<Result<int>> stop(std::optional<IpcConnection>& service) {
  if (!service) {
    print_out("not running\n");
    co_return kExitSuccess;
  }
  const pid_t pid = service->service_pid;
  co_await send_quit(service->client);
  // Its answer comes before the service has stopped, and its socket goes
  // before its node has: only the end of its process says it has.
  if (pid > 0 && !co_await process_ends(pid, kServiceStopPatience)) {
    co_return Error(std::string(kServiceDidNotStop));
  }
  print_out("stopped\n");
  co_return kExitSuccess;
}

asio::awaitable<Result<int>> start(RuntimeHandle runtime,
                                   const std::optional<IpcConnection>& service) {
  if (service) {
    print_out("already running\n");
    co_return kExitSuccess;
  }
  Result<ServiceStart> started = co_await start_service_and_wait(runtime, kServiceStartPatience);
  if (!started) co_return std::move(started).error();
  print_out(*started == ServiceStart::Started ? "started\n" : "already running\n");
  co_return kExitSuccess;
}

Result<int> status(const std::optional<IpcConnection>& service) {
  print_out((service ? running_line(service->snapshot) : "not running\n") + login_line());
  return kExitSuccess;
}

Result<int> install(const std::optional<IpcConnection>& service) {
  std::optional<std::string> program = service_program_path();
  if (!program) return Error(std::string(kServiceProgramNotFound), ErrorKind::NotFound);
  WF_TRY(platform::set_launch_agent(true, *program));
  if (!service) WF_TRY(start_service_program());
  print_out("Wobblefern now starts at login (" + *program + ")\n");
  return kExitSuccess;
}

asio::awaitable<Result<int>> uninstall(std::optional<IpcConnection>& service) {
  Status removed = platform::set_launch_agent(false);
  if (!removed) co_return std::move(removed).error();
  if (service) co_await send_quit(service->client);
  print_out("Wobblefern no longer starts at login\n");
  co_return kExitSuccess;
}

}  // namespace

std::optional<std::string> find_service_program(std::string_view program) {
  std::optional<std::string> folder = parent_folder(canonical_or_same(std::string(program)));
  if (!folder) return std::nullopt;
  const std::string places[] = {
      join_path(*folder, kServiceProgramName),
      join_path(join_path(*folder, kBundleFolder), kServiceProgramName),
  };
  for (const std::string& place : places) {
    if (is_regular_file(place)) return canonical_or_same(place);
  }
  return std::nullopt;
}

std::optional<std::string> service_program_path() {
  std::optional<std::string> program = platform::own_program_path();
  if (!program) return std::nullopt;
  return find_service_program(*program);
}

Status start_service_program() {
  std::optional<std::string> program = service_program_path();
  if (!program) return Error(std::string(kServiceProgramNotFound), ErrorKind::NotFound);
  return platform::spawn_detached(*program);
}

asio::awaitable<Result<ServiceStart>> start_service_and_wait(RuntimeHandle runtime,
                                                             std::chrono::milliseconds patience) {
  std::optional<std::string> program = service_program_path();
  if (!program) co_return Error(std::string(kServiceProgramNotFound), ErrorKind::NotFound);
  const auto deadline = Clock::now() + patience;
  const std::string dir = data_dir();
  auto answers = [&]() -> asio::awaitable<bool> {
    auto connected = co_await race(ipc_connect(runtime, dir, ClientRole::Cli), deadline);
    co_return connected.finished() && connected.value();
  };
  WF_CO_TRY_ASSIGN(std::optional<LockFile> starting, co_await hold_start(dir, deadline));
  if (starting) {
    // Another start may have brought its service up while this one waited.
    if (co_await answers()) co_return ServiceStart::AlreadyRunning;
  }

  Result<platform::WatchedChild> spawned = platform::spawn_watched(*program);
  if (!spawned) co_return std::move(spawned).error();
  const int output_fd = spawned->output.get();
  std::string output;
  // Kept once seen: the program is reaped as its end is seen.
  std::optional<platform::ChildEnd> ended;
  for (;;) {
    read_available(output_fd, output);
    // Looked at before the socket is tried: a program that has ended and
    // left nobody answering has failed.
    if (!ended) ended = platform::child_end(spawned->pid);
    if (co_await answers()) {
      // Ours ended before that service answered: it is another one, which
      // took the data folder first. What ours said about that is no news.
      if (ended) co_return ServiceStart::AlreadyRunning;
      // What it said as it started (warnings about the data folder, say)
      // is shown, since nobody else will see it.
      print_err(safe_lines(output));
      co_return ServiceStart::Started;
    }
    // Ours lost the data folder to a service program that is still coming
    // up: that one is waited for, as if it were ours. Looked at after the
    // socket was tried: a service that came up since still holds it.
    if (ended && !held_by_service_program(dir)) {
      read_available(output_fd, output);
      co_return start_failure(std::move(output), *ended);
    }
    if (Clock::now() >= deadline) {
      print_err(safe_lines(output));
      co_return Error(std::string(kServiceDidNotAnswer));
    }
    co_await sleep_for(kStartPoll);
  }
}

asio::awaitable<Result<int>> run_service(std::string word) {
  // The word is checked only after the connection attempt, so that every
  // subcommand, a wrong one too, behaves the same towards the service.
  RuntimeHandle runtime = co_await current_runtime();
  Result<IpcConnection> connected = co_await ipc_connect(runtime, data_dir(), ClientRole::Cli);
  std::optional<IpcConnection> service;
  if (connected) service.emplace(std::move(*connected));

  if (word == "stop") co_return co_await stop(service);
  if (word == "start") co_return co_await start(runtime, service);
  if (word == "status") co_return status(service);
  if (word == "install") co_return install(service);
  if (word == "uninstall") co_return co_await uninstall(service);
  co_return usage_error();
}

}  // namespace wf
