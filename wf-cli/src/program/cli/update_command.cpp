#include "cli/update_command.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "async/runtime.h"
#include "cli/actions.h"
#include "cli/command.h"
#include "cli/output.h"
#include "ipc/ipc_client.h"
#include "store/dirs.h"
#include "util/version.h"

namespace wf {

namespace {

// What the message queue gave while waiting for a status: a status, or the
// end of the connection (nothing).
asio::awaitable<std::optional<UpdateStatus>> next_status(QueueReceiver<BackendMsg>& messages) {
  for (;;) {
    std::optional<BackendMsg> msg = co_await messages.recv();
    if (!msg || std::holds_alternative<BackendMsg::Closed>(msg->kind)) co_return std::nullopt;
    // Events and window commands do not concern this command.
    if (auto* update = std::get_if<BackendMsg::Update>(&msg->kind)) {
      co_return std::move(update->status);
    }
  }
}

// The lines of release notes, each indented by two spaces: split at "\n"
// with a "\r" before it dropped; a line end at the very end starts no
// further line, and empty notes give none.
std::string indented_notes(std::string_view notes) {
  std::string out;
  while (!notes.empty()) {
    const std::size_t end = notes.find('\n');
    std::string_view line = notes.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out += "  ";
    out += line;
    out += "\n";
    notes = end == std::string_view::npos ? std::string_view() : notes.substr(end + 1);
  }
  return out;
}

// Whole percent, rounded down, of `size` (0 counts as 1); computed wide, so
// that no byte count overflows it.
unsigned long long download_percent(std::uint64_t downloaded, std::uint64_t size) {
  const unsigned __int128 whole = size == 0 ? 1 : size;
  return static_cast<unsigned long long>(static_cast<unsigned __int128>(downloaded) * 100 / whole);
}

asio::awaitable<Status> request(const IpcClient& client, Request req) {
  Result<Reply> answer = co_await ipc_call(client, std::move(req));
  if (!answer) co_return std::move(answer).error();
  co_return ok_status();
}

// Follows the installation until the service goes away, which is how a
// finished installation shows.
asio::awaitable<Result<int>> follow_install(QueueReceiver<BackendMsg>& messages,
                                            const UpdateInfo& offer) {
  for (;;) {
    std::optional<UpdateStatus> status = co_await next_status(messages);
    if (!status) break;
    if (status->downloaded) {
      print(stderr, "\rDownloading\u2026 " +
                        std::to_string(download_percent(*status->downloaded, offer.size)) + "%");
    } else if (status->installing) {
      print(stderr, "\rInstalling\u2026       \n");
    } else if (status->error) {
      print(stderr, "\n");
      co_return Error(*status->error);
    }
  }
  print(stdout, "Updated to Wobblefern " + offer.version + ".\n");
  co_return kExitSuccess;
}

asio::awaitable<Result<int>> update(IpcConnection service, bool check_only) {
  if (service.snapshot.update.installing) {
    print(stdout, "An update is already being installed.\n");
    co_return kExitSuccess;
  }
  Request check = Request::CheckForUpdate{};
  WF_CO_TRY(co_await request(service.client, std::move(check)));
  std::optional<UpdateStatus> checked;
  while (!checked || checked->checking) {
    checked = co_await next_status(service.messages);
    if (!checked) co_return Error(std::string(kServiceWentAway));
  }
  if (!checked->available) {
    if (checked->error) {
      print(stderr, "wf: " + *checked->error + "\n");
      co_return kExitFailure;
    }
    print(stdout, "Wobblefern " + std::string(VERSION) + " is up to date.\n");
    co_return kExitSuccess;
  }
  const UpdateInfo offer = std::move(*checked->available);
  print(stdout, "Wobblefern " + offer.version + " is available (you have " +
                    std::string(VERSION) + ").\n" + indented_notes(offer.notes));
  if (offer.manual) {
    print(stdout, *offer.manual + "\n" + offer.page + "\n");
    co_return kExitSuccess;
  }
  if (check_only) {
    print(stdout, "Run `wf update` to install it.\n");
    co_return kExitSuccess;
  }
  Request install = Request::InstallUpdate{};
  WF_CO_TRY(co_await request(service.client, std::move(install)));
  co_return co_await follow_install(service.messages, offer);
}

}  // namespace

asio::awaitable<Result<int>> run_update(bool check_only) {
  RuntimeHandle runtime = co_await current_runtime();
  Result<IpcConnection> connected = co_await ipc_connect(runtime, data_dir(), ClientRole::Cli);
  if (!connected) co_return Error(std::string(kServiceRequired));
  co_return co_await update(std::move(*connected), check_only);
}

}  // namespace wf
