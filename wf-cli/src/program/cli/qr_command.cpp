// `wf qr` (run_qr in cli/actions.h): the pairing link as a QR code.
#include <csignal>

#include "async/runtime.h"
#include "cli/actions.h"
#include "cli/backend.h"
#include "cli/command.h"
#include "cli/command_inputs.h"
#include "cli/output.h"
#include "cli/qr_code.h"

namespace wf {

namespace {

asio::awaitable<Result<std::string>> connect_link(const Backend& backend) {
  Request ask = Request::ConnectLink{};
  Result<Reply> reply = co_await backend_request(backend, std::move(ask));
  const auto* link = reply ? std::get_if<Reply::Link>(&reply->kind) : nullptr;
  if (link == nullptr) co_return Error("could not get the connect link");
  co_return link->link;
}

// An in-process node is the device the phone connects to: it keeps running
// until the user stops the command.
asio::awaitable<void> wait_for_interrupt(CommandInputs& inputs) {
  for (;;) {
    CommandInputs::Input input = co_await inputs.next();
    if (std::holds_alternative<CommandInputs::Signal>(input)) co_return;
  }
}

asio::awaitable<Result<int>> show_qr(const Backend& backend, CommandInputs& inputs) {
  WF_CO_TRY_ASSIGN(std::string link, co_await connect_link(backend));
  std::string text;
  for (const std::string& line : render_qr(link)) text += line + "\n";
  text +=
      "\nScan with the Wobblefern app on your phone, or add this link manually:\n" + link + "\n";
  print_out(text);
  if (backend.is_local()) {
    print_out("\n(Standalone mode: keep this running until the phone connects; Ctrl+C to quit.)\n");
    co_await wait_for_interrupt(inputs);
  }
  co_return kExitSuccess;
}

}  // namespace

// A hang-up or a request to terminate ends the wait like an interrupt, so an
// in-process node always stops in order.
asio::awaitable<Result<int>> run_qr() {
  RuntimeHandle runtime = co_await current_runtime();
  WF_CO_TRY_ASSIGN(BackendConnection open, co_await connect_backend(true));
  CommandInputs inputs(runtime, std::move(open.messages), {SIGINT, SIGHUP, SIGTERM});
  Result<int> result = co_await show_qr(open.backend, inputs);
  co_await shutdown_backend(open.backend);
  co_return result;
}

}  // namespace wf
