/*
 * Drives an update from the terminal as a client of the service. run_update connects and hands the
 * connection to update, which sends the check, then reads pushed statuses from the connection's
 * message queue until the check has settled. An offer that can be installed leads to a second
 * request, after which follow_install reads the same queue for progress. Statuses are consumed in
 * order by one reader at a time.
 */
#include "cli/update_command.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "cli/actions.h"
#include "cli/backend.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/terminal_text.h"
#include "ipc/ipc_client.h"
#include "util/version.h"

namespace wf {

namespace {

// What the message queue gave while waiting for a status: a status, or the
// end of the connection (nothing).
asio::awaitable<std::optional<UpdateStatus>> next_status(QueueReceiver<BackendMsg>& messages) {
  for (;;) {
    std::optional<BackendMsg> msg = co_await messages.recv();
    // An ended queue and a Closed message both become nullopt, so callers handle a lost connection
    // in one place.
    if (!msg || std::holds_alternative<BackendMsg::Closed>(msg->kind)) co_return std::nullopt;
    // Events and window commands do not concern this command.
    if (auto* update = std::get_if<BackendMsg::Update>(&msg->kind)) {
      co_return std::move(update->status);
    }
  }
}

// Keeps only success or failure: the outcome itself arrives later as a status on the message
// queue.
asio::awaitable<Status> request(const Backend& backend, Request req) {
  Result<Reply> answer = co_await backend_request(backend, std::move(req));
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
      print_err("\rDownloading\u2026 " +
                std::to_string(download_percent(*status->downloaded, offer.size)) + "%");
    } else if (status->installing) {
      // The trailing spaces overwrite what the longer progress line left: "Downloading… 100%"
      // takes 17 columns, this text 18.
      print_err("\rInstalling\u2026       \n");
    } else if (status->error) {
      print_err("\n");
      co_return Error(*status->error);
    }
  }
  print_out("Updated to Wobblefern " + terminal_safe(offer.version) + ".\n");
  co_return kExitSuccess;
}

asio::awaitable<Result<int>> update(BackendConnection service, bool check_only) {
  if (service.snapshot.update.installing) {
    print_out("An update is already being installed.\n");
    co_return kExitSuccess;
  }
  Request check = Request::CheckForUpdate{};
  WF_CO_TRY(co_await request(service.backend, std::move(check)));
  std::optional<UpdateStatus> checked;
  // A status that still says checking is skipped; only a settled one ends the wait.
  while (!checked || checked->checking) {
    checked = co_await next_status(service.messages);
    if (!checked) co_return Error(std::string(kServiceWentAway));
  }
  // An offer wins over an error: the error is read only when nothing is available.
  if (!checked->available) {
    if (checked->error) {
      print_err("wf: " + terminal_safe(*checked->error) + "\n");
      co_return kExitFailure;
    }
    print_out("Wobblefern " + std::string(VERSION) + " is up to date.\n");
    co_return kExitSuccess;
  }
  // Moved out once and kept in this coroutine's frame, since follow_install holds it by reference
  // until it finishes.
  const UpdateInfo offer = std::move(*checked->available);
  print_out("Wobblefern " + terminal_safe(offer.version) + " is available (you have " +
            std::string(VERSION) + ").\n" + indented_notes(offer.notes));
  if (offer.manual) {
    print_out(terminal_safe(*offer.manual) + "\n" + terminal_safe(offer.page) + "\n");
    co_return kExitSuccess;
  }
  if (check_only) {
    print_out("Run `wf update` to install it.\n");
    co_return kExitSuccess;
  }
  Request install = Request::InstallUpdate{};
  WF_CO_TRY(co_await request(service.backend, std::move(install)));
  co_return co_await follow_install(service.messages, offer);
}

}  // namespace

std::string indented_notes(std::string_view notes) {
  std::string out;
  while (!notes.empty()) {
    const std::size_t end = notes.find('\n');
    std::string_view line = notes.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Cleaned after splitting, because terminal_safe would replace the line ends too. In
    // "a\r\nb\r" the first "\r" is dropped, while the last, with no "\n" after it, prints as
    // U+FFFD.
    out += "  " + terminal_safe(line) + "\n";
    notes = end == std::string_view::npos ? std::string_view() : notes.substr(end + 1);
  }
  return out;
}

std::uint64_t download_percent(std::uint64_t downloaded, std::uint64_t size) {
  // 128 bits hold any 64-bit count times 100. With 150 of 400, 15000 / 400 gives 37; with size 0,
  // 5 gives 500.
  const unsigned __int128 whole = size == 0 ? 1 : size;
  const unsigned __int128 percent = static_cast<unsigned __int128>(downloaded) * 100 / whole;
  return percent > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(percent);
}

asio::awaitable<Result<int>> run_update(bool check_only) {
  // The one command that needs the service: no node in this process.
  Result<BackendConnection> connected = co_await connect_backend(/*allow_local=*/false);
  if (!connected) co_return std::move(connected).error();
  co_return co_await update(std::move(*connected), check_only);
}

}  // namespace wf
