#include "cli/service_control.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <utility>

#include "async/runtime.h"
#include "cli/actions.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/terminal_text.h"
#include "ipc/ipc_client.h"
#include "platform/launch_agent.h"
#include "platform/platform.h"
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

// The subcommands, given the connection when the service answered.
asio::awaitable<Result<int>> stop(std::optional<IpcConnection>& service) {
  if (!service) {
    print_out("not running\n");
    co_return kExitSuccess;
  }
  co_await send_quit(service->client);
  print_out("stopped\n");
  co_return kExitSuccess;
}

Result<int> start(const std::optional<IpcConnection>& service) {
  if (service) {
    print_out("already running\n");
    return kExitSuccess;
  }
  WF_TRY(start_service_program());
  print_out("started\n");
  return kExitSuccess;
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

asio::awaitable<Result<int>> run_service(std::string word) {
  // The word is checked only after the connection attempt, so that every
  // subcommand, a wrong one too, behaves the same towards the service.
  RuntimeHandle runtime = co_await current_runtime();
  Result<IpcConnection> connected = co_await ipc_connect(runtime, data_dir(), ClientRole::Cli);
  std::optional<IpcConnection> service;
  if (connected) service.emplace(std::move(*connected));

  if (word == "stop") co_return co_await stop(service);
  if (word == "start") co_return start(service);
  if (word == "status") co_return status(service);
  if (word == "install") co_return install(service);
  if (word == "uninstall") co_return co_await uninstall(service);
  co_return usage_error();
}

}  // namespace wf
