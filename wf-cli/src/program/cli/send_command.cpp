#include "cli/send_command.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <system_error>

#include "async/race.h"
#include "async/runtime.h"
#include "cli/actions.h"
#include "cli/backend.h"
#include "cli/command.h"
#include "cli/command_inputs.h"
#include "cli/device_lookup.h"
#include "cli/local_time.h"
#include "cli/output.h"
#include "cli/terminal_text.h"
#include "platform/env_setting.h"
#include "store/ids_and_text.h"
#include "util/utf8.h"

namespace wf {

namespace {

Result<std::string> absolute_path_text(const std::string& path) {
  if (path.empty()) return Error("cannot make an empty path absolute", ErrorKind::InvalidInput);
  std::string joined = path;
  if (path.front() != '/') {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return Error::from_errno(ec.value());
    joined = cwd.string() + "/" + path;
  }
  std::string out;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string_view part = std::string_view(joined).substr(start, end - start);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    start = end + 1;
  }
  return utf8_lossy(out.empty() ? "/" : out);
}

std::uint64_t percent_done(const TransferSnapshot& t) {
  if (t.total_bytes == 0) return 100;
  return t.done_bytes * 100 / t.total_bytes;
}

std::string status_text(const TransferSnapshot& t) {
  if (t.state == TransferState::Waiting) return "waiting for the other side to accept";
  if (t.state == TransferState::Interrupted) {
    std::string text = "interrupted (" + terminal_safe(t.error.value_or("")) + "), will resume";
    if (t.retry_at) text += "; next try at " + time_of_day_text(*t.retry_at);
    return text;
  }
  return format_size(t.done_bytes) + " / " + format_size(t.total_bytes) + " \u00B7 " +
         format_rate(t.bps);
}

// How the command ended: its exit status, or an interrupt (Ctrl+C), after
// which the process ends by that signal.
struct SendEnd {
  int status = kExitFailure;
  bool interrupted = false;
};

// The history entries looked through for the record of a completed send.
constexpr std::uint64_t kRecordSearch = 5000;

// What the node's state tells of the followed transfer after a gap in its
// events.
struct Reread {
  enum class Kind {
    Known,    // `transfer` as it stands
    Unknown,  // the node no longer knows the transfer, nor how it ended
    Closed,   // the state could not be read: the connection ended (its end follows)
  };
  Kind kind = Kind::Closed;
  TransferSnapshot transfer;
};

Reread known(TransferSnapshot t) { return {Reread::Kind::Known, std::move(t)}; }

// The followed transfer as the node's snapshot lists it, for a service
// that does not answer transfer_status; nothing when it is not listed.
asio::awaitable<std::optional<Reread>> listed_transfer(const Backend& backend,
                                                       const std::string& tid) {
  Result<Snapshot> state = co_await backend_snapshot(backend);
  if (!state) co_return Reread{};
  for (TransferSnapshot& t : state->transfers) {
    if (t.tid == tid && t.dir == Direction::Out) co_return known(std::move(t));
  }
  co_return std::nullopt;
}

// The followed transfer as the node tells it now, read again after a gap
// in its events: its row while the node lists it, or how it ended while the
// node keeps that (hours after the row is gone); a service that does not
// know that request lists the row in its snapshot. When the node knows
// neither (its record of the outcome was let go), `last` (the transfer as
// last seen) done when the device's conversation holds the file record that
// a completed send leaves (its id is the transfer's), else unknown.
asio::awaitable<Reread> transfer_now(const Backend& backend, const PeerInfo& device,
                                     TransferSnapshot last) {
  Request status = Request::TransferStatus{last.tid, Direction::Out};
  Result<Reply> told = co_await backend_request(backend, std::move(status));
  const auto* answer = told ? std::get_if<Reply::TransferStatus>(&told->kind) : nullptr;
  if (answer != nullptr && answer->transfer) co_return known(std::move(*answer->transfer));
  if (answer == nullptr) {
    std::optional<Reread> listed = co_await listed_transfer(backend, last.tid);
    if (listed) co_return std::move(*listed);
  }
  Request request = Request::History{device.id, kRecordSearch};
  Result<Reply> reply = co_await backend_request(backend, std::move(request));
  if (!reply) co_return Reread{};
  const auto* history = std::get_if<Reply::History>(&reply->kind);
  if (history != nullptr) {
    for (auto e = history->entries.rbegin(); e != history->entries.rend(); ++e) {
      if (e->kind != EntryKind::File || e->dir != Direction::Out || e->mid != last.tid ||
          !e->file) {
        continue;
      }
      last.label = e->file->label;
      last.total_bytes = last.done_bytes = e->file->bytes;
      last.file_count = last.files_done = e->file->count;
      last.bps = 0;
      last.state = TransferState::Done;
      last.error.reset();
      co_return known(std::move(last));
    }
  }
  co_return Reread{Reread::Kind::Unknown, std::move(last)};
}

// How long the command waits for its service to answer again when the
// connection to it ended while it followed its transfer (the service is
// being restarted, by hand or by the system): a minute, as long as `wf
// service start` waits for a service it started to answer.
constexpr std::chrono::seconds kServiceReturnPatience{60};

// kServiceReturnPatience, or the whole number of seconds from 1 to 60 that
// the environment variable WF_SERVICE_RETURN_SECONDS holds (for tests).
std::chrono::seconds service_return_patience() {
  return platform::seconds_setting("WF_SERVICE_RETURN_SECONDS", kServiceReturnPatience.count())
      .value_or(kServiceReturnPatience);
}

// What a caught signal makes the command do while it follows `last`: a
// hang-up or a termination clears the line, an interrupt says where the
// transfer went.
SendEnd end_at_signal(int number, const TransferSnapshot& last, const PeerInfo& device,
                      bool with_service) {
  if (is_hang_up(number)) {
    print_err(kClearLine);
    return SendEnd{};
  }
  print_err(interrupted_send_text(last.label, device.name, with_service));
  return SendEnd{kExitFailure, true};
}

// Follows the transfer `tid` until it ends, the terminal hangs up or the
// user interrupts. After a gap in the node's events the transfer is read
// again from the node's state, and handled as if an event had told it.
// When the connection to the service ends, the transfer is the service's
// all the same (its job stays in the outbox until it has ended, and a
// service that starts again resumes it): the command connects again,
// waiting for the service within service_return_patience(), replaces
// `backend` with the new connection, and reads the transfer again there.
// Whatever no node tells any more ends the command with kExitUnknown, never
// as a failure.
asio::awaitable<SendEnd> follow_transfer(CommandInputs& inputs, Backend& backend,
                                         const std::string& tid, const PeerInfo& device) {
  // The transfer as last told; its label is empty until an event named it.
  TransferSnapshot last;
  last.tid = tid;
  last.peer_id = device.id;
  last.peer_name = device.name;
  for (;;) {
    CommandInputs::Input input = co_await inputs.next();
    if (std::holds_alternative<CommandInputs::Ended>(input)) co_return SendEnd{};
    if (const auto* signal = std::get_if<CommandInputs::Signal>(&input)) {
      co_return end_at_signal(signal->number, last, device, !backend.is_local());
    }
    BackendMsg& msg = std::get<BackendMsg>(input);
    TransferSnapshot seen = last;
    if (seen.label.empty()) seen.label = "the files";
    bool restarted = false;
    if (std::holds_alternative<BackendMsg::Closed>(msg.kind)) {
      print_err(waiting_for_service_text(seen, device.name));
      const std::chrono::seconds patience = service_return_patience();
      auto back = co_await race(connect_service_again(Clock::now() + patience), inputs.signalled());
      if (!back.finished()) {
        // The signal itself follows among the inputs.
        for (;;) {
          CommandInputs::Input next = co_await inputs.next();
          if (const auto* signal = std::get_if<CommandInputs::Signal>(&next)) {
            co_return end_at_signal(signal->number, last, device, true);
          }
        }
      }
      if (!back.value()) {
        print_err(service_not_back_text(seen.label, device.name, patience));
        co_return SendEnd{kExitUnknown};
      }
      backend = std::move(back.value()->backend);
      inputs.follow(std::move(back.value()->messages));
      restarted = true;
    }
    std::optional<TransferSnapshot> now;
    if (restarted || std::holds_alternative<BackendMsg::Missed>(msg.kind)) {
      Reread reread = co_await transfer_now(backend, device, std::move(seen));
      if (reread.kind == Reread::Kind::Unknown) {
        print_err(restarted ? unknown_after_restart_text(reread.transfer.label, device.name)
                            : unknown_outcome_text(reread.transfer.label, device.name));
        co_return SendEnd{kExitUnknown};
      }
      if (reread.kind == Reread::Kind::Known) now = std::move(reread.transfer);
    } else if (const auto* event = std::get_if<BackendMsg::Event>(&msg.kind)) {
      auto* transfer = std::get_if<Event::Transfer>(&event->event->kind);
      if (transfer != nullptr && transfer->transfer.tid == tid) now = std::move(transfer->transfer);
    }
    if (!now) continue;
    last = std::move(*now);
    SendStep step = send_step(last, device.name);
    print_err(step.text);
    if (step.status) co_return SendEnd{*step.status};
  }
}

// The signal that stopped the command before it followed anything.
asio::awaitable<int> caught_signal(CommandInputs& inputs) {
  for (;;) {
    CommandInputs::Input input = co_await inputs.next();
    if (const auto* signal = std::get_if<CommandInputs::Signal>(&input)) co_return signal->number;
  }
}

asio::awaitable<Result<SendEnd>> send(Backend& backend, CommandInputs& inputs,
                                      std::string device_word, std::vector<std::string> paths) {
  auto found = co_await race(find_device(backend, std::move(device_word)), inputs.signalled());
  if (!found.finished()) co_return SendEnd{kExitFailure, co_await caught_signal(inputs) == SIGINT};
  WF_CO_TRY_ASSIGN(PeerInfo device, std::move(found.value()));
  WF_CO_TRY_ASSIGN(std::vector<std::string> absolute, absolute_path_texts(paths));

  Request request = Request::SendFiles{device.id, std::move(absolute)};
  WF_CO_TRY_ASSIGN(Reply reply, co_await backend_request(backend, std::move(request)));
  const auto* started = std::get_if<Reply::Transfer>(&reply.kind);
  if (started == nullptr) co_return Error("unexpected reply");
  co_return co_await follow_transfer(inputs, backend, started->tid, device);
}

}  // namespace

Result<std::vector<std::string>> absolute_path_texts(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    WF_TRY_ASSIGN(std::string text, absolute_path_text(path));
    out.push_back(std::move(text));
  }
  return out;
}

SendStep send_step(const TransferSnapshot& t, const std::string& device_name) {
  const std::string name = terminal_safe(device_name);
  const std::string label = terminal_safe(t.label);
  std::string text = std::string(kClearLine) + "\u2B06 " + label + " \u2192 " + name + "  " +
                     pad_left(std::to_string(percent_done(t)), 3) + "%  " + status_text(t);
  if (t.state == TransferState::Done) {
    text += std::string(kClearLine) + "\u2713 Sent " + label + " to " + name + " (" +
            format_size(t.total_bytes) + ")\n";
    return {std::move(text), kExitSuccess};
  }
  if (t.state == TransferState::Failed || t.state == TransferState::Rejected ||
      t.state == TransferState::Canceled) {
    text += std::string(kClearLine) + "\u2717 " +
            std::string(transfer_state_display_name(t.state)) + ": " +
            terminal_safe(t.error.value_or("")) + "\n";
    return {std::move(text), kExitFailure};
  }
  return {std::move(text), std::nullopt};
}

namespace {

// "? Unknown" for what the command can no longer tell of `label` sent to
// the device: `why`, and where to look before sending it again.
std::string unknown_text(const std::string& label, const std::string& device_name,
                         const std::string& why) {
  const std::string name = terminal_safe(device_name);
  return std::string(kClearLine) + "? Unknown: " + terminal_safe(label) + " \u2192 " + name + why +
         ". Before sending it again, look in the conversation with " + name +
         " (run wf): files that arrived are listed there\n";
}

}  // namespace

std::string unknown_outcome_text(const std::string& label, const std::string& device_name) {
  return unknown_text(label, device_name,
                      " ended while wf was held up, and the node no longer tells how");
}

std::string waiting_for_service_text(const TransferSnapshot& last, const std::string& device_name) {
  return std::string(kClearLine) + "\u2B06 " + terminal_safe(last.label) + " \u2192 " +
         terminal_safe(device_name) + "  " + pad_left(std::to_string(percent_done(last)), 3) +
         "%  the service went away; waiting for it to come back";
}

std::string unknown_after_restart_text(const std::string& label, const std::string& device_name) {
  return unknown_text(label, device_name,
                      ": the service was restarted meanwhile and no longer tells how it ended");
}

std::string service_not_back_text(const std::string& label, const std::string& device_name,
                                  std::chrono::seconds patience) {
  return unknown_text(label, device_name,
                      ": the service went away and did not come back within " +
                          std::to_string(patience.count()) +
                          " s. Unless the transfer had ended, it goes on once the service is "
                          "back (wf service start)");
}

std::string interrupted_send_text(const std::string& label, const std::string& device_name,
                                  bool with_service) {
  const std::string name = terminal_safe(device_name);
  std::string text = std::string(kClearLine) + "\u2B06 " +
                     (label.empty() ? std::string("the files") : terminal_safe(label)) +
                     " \u2192 " + name;
  text += with_service ? " goes on in the background service."
                       : " waits in the outbox and goes on the next time wf runs (or start the "
                         "service: wf service start).";
  return text + " To cancel it: run wf, select " + name + " and type /cancel\n";
}

// An interrupt, a hang-up or a request to terminate stops the command in
// order, so an in-process node saves its state and keeps the job for its
// next start; the transfer stays with the node. At an interrupt the command
// says so, then ends by the signal, as a shell expects of Ctrl+C.
asio::awaitable<Result<int>> run_send(std::string device, std::vector<std::string> paths) {
  RuntimeHandle runtime = co_await current_runtime();
  WF_CO_TRY_ASSIGN(BackendConnection open, co_await connect_backend(true));
  Result<SendEnd> end = SendEnd{};
  {
    CommandInputs inputs(runtime, std::move(open.messages), {SIGINT, SIGHUP, SIGTERM});
    end = co_await send(open.backend, inputs, std::move(device), std::move(paths));
    co_await shutdown_backend(open.backend);
  }
  if (!end) co_return std::move(end).error();
  if (end->interrupted) end_by_signal(SIGINT);
  co_return end->status;
}

}  // namespace wf
