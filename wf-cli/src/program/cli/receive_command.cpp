#include "cli/receive_command.h"

#include <algorithm>
#include <csignal>

#include "async/runtime.h"
#include "cli/actions.h"
#include "cli/backend.h"
#include "cli/command.h"
#include "cli/command_inputs.h"
#include "cli/output.h"
#include "cli/qr_code.h"
#include "cli/terminal_text.h"
#include "store/ids_and_text.h"

namespace wf {

namespace {

constexpr std::string_view kServiceGone = "\nwf: the service went away\n";

std::string upload_result(const WebUpload& upload) {
  const std::string name = terminal_safe(upload.name);
  switch (upload.state) {
    case UploadState::Done:
      return "\u2713 " + name + " (" + format_size(upload.size) + ") from " +
             terminal_safe(upload.from);
    case UploadState::Failed:
      return "\u2717 " + name + ": " + terminal_safe(upload.error.value_or("failed"));
    default: return "\u2717 " + name + ": canceled";
  }
}

std::string progress_line(const WebReceiveState& state) {
  const std::size_t active = active_uploads(state);
  if (active == 0) return std::string(kClearLine);
  const auto first =
      std::find_if(state.uploads.begin(), state.uploads.end(),
                   [](const WebUpload& u) { return u.state == UploadState::Active; });
  std::string line = std::string(kClearLine) + "\u2B07 " + terminal_safe(first->name) + "  " +
                     format_size(first->received) + " / " + format_size(first->size);
  if (active > 1) line += " (+" + std::to_string(active - 1) + " more)";
  return line;
}

std::string join(const std::vector<std::string>& texts, std::size_t from, std::string_view sep) {
  std::string out;
  for (std::size_t i = from; i < texts.size(); ++i) {
    if (i > from) out += sep;
    out += texts[i];
  }
  return out;
}

// The QR code of the first address, the addresses and where files go.
std::string welcome_text(const std::vector<std::string>& urls, const std::string& download_dir) {
  std::string text;
  for (const std::string& line : render_qr(urls.front())) text += line + "\n";
  text +=
      "\nOn the other device, open this address in a web browser:\n\n    " + urls.front() + "\n\n";
  if (urls.size() > 1) text += "Other addresses of this computer: " + join(urls, 1, "  ") + "\n";
  text += "Files are saved in " + download_dir + ". Press Ctrl+C to stop.\n\n";
  return text;
}

asio::awaitable<void> stop_server(const Backend& backend, bool cancel_uploads) {
  Request stop = Request::WebReceiveStop{cancel_uploads};
  (void)co_await backend_request(backend, std::move(stop));
}

// The server's state as it is now, read again after a gap in the node's
// events; nothing when it could not be read (the connection has ended, and
// its end follows in the queue, or a service too old to be asked).
asio::awaitable<std::optional<WebReceiveState>> server_now(const Backend& backend) {
  Request request = Request::WebReceiveStatus{};
  Result<Reply> reply = co_await backend_request(backend, std::move(request));
  if (!reply) co_return std::nullopt;
  auto* web = std::get_if<Reply::WebReceive>(&reply->kind);
  if (web == nullptr) co_return std::nullopt;
  co_return std::move(web->state);
}

// The loop of a running server: uploads are shown as they go, until the
// server stops, a second interrupt (or a hang-up) stops it at once, or the
// service goes away. After a gap in the node's events the server's state
// is read again and handled as if an event had told it.
asio::awaitable<int> follow_uploads(const Backend& backend, CommandInputs& inputs,
                                    WebReceiveState current) {
  UploadReport report;
  bool finishing = false;
  for (;;) {
    CommandInputs::Input input = co_await inputs.next();
    if (const auto* signal = std::get_if<CommandInputs::Signal>(&input)) {
      const std::size_t active = active_uploads(current);
      if (signal->number == SIGINT && active > 0 && !finishing) {
        finishing = true;
        print_err(std::string(kClearLine) + std::to_string(active) +
                  " upload(s) still running; finishing them. Ctrl+C again to stop now.\n");
        co_await stop_server(backend, false);
        continue;
      }
      if (is_hang_up(signal->number)) print_err(kClearLine);
      co_await stop_server(backend, true);
      co_return kExitSuccess;
    }
    auto* msg = std::get_if<BackendMsg>(&input);
    if (msg == nullptr || std::holds_alternative<BackendMsg::Closed>(msg->kind)) {
      print_err(kServiceGone);
      co_return kExitFailure;
    }
    std::optional<WebReceiveState> now;
    if (std::holds_alternative<BackendMsg::Missed>(msg->kind)) {
      now = co_await server_now(backend);
    } else if (const auto* event = std::get_if<BackendMsg::Event>(&msg->kind)) {
      auto* web = std::get_if<Event::WebReceive>(&event->event->kind);
      if (web != nullptr) now = std::move(web->state);
    }
    if (!now) continue;
    print_err(report.update(*now));
    if (!now->running) co_return kExitSuccess;
    current = std::move(*now);
  }
}

asio::awaitable<Result<int>> receive(const BackendConnection& open, CommandInputs& inputs) {
  Request start = Request::WebReceiveStart{};
  WF_CO_TRY_ASSIGN(Reply reply, co_await backend_request(open.backend, std::move(start)));
  auto* started = std::get_if<Reply::WebReceive>(&reply.kind);
  if (started == nullptr) co_return Error("unexpected reply");
  if (started->state.urls.empty()) {
    co_await stop_server(open.backend, true);
    co_return Error("this computer isn't connected to a network");
  }
  print_out(welcome_text(started->state.urls, open.snapshot.config.download_dir));
  co_return co_await follow_uploads(open.backend, inputs, std::move(started->state));
}

}  // namespace

std::size_t active_uploads(const WebReceiveState& state) {
  return static_cast<std::size_t>(
      std::count_if(state.uploads.begin(), state.uploads.end(),
                    [](const WebUpload& u) { return u.state == UploadState::Active; }));
}

std::string UploadReport::update(const WebReceiveState& state) {
  std::string text;
  for (const WebUpload& upload : state.uploads) {
    if (upload.state == UploadState::Active || !reported_.insert(upload.id).second) continue;
    text += std::string(kClearLine) + upload_result(upload) + "\n";
  }
  return text + progress_line(state);
}

// Interrupts are caught from the moment the backend is open: the first one
// lets running uploads finish, the second stops at once; a hang-up or a
// request to terminate stops at once as well.
asio::awaitable<Result<int>> run_receive() {
  RuntimeHandle runtime = co_await current_runtime();
  WF_CO_TRY_ASSIGN(BackendConnection open, co_await connect_backend(true));
  CommandInputs inputs(runtime, std::move(open.messages), {SIGINT, SIGHUP, SIGTERM});
  Result<int> result = co_await receive(open, inputs);
  co_await shutdown_backend(open.backend);
  co_return result;
}

}  // namespace wf
