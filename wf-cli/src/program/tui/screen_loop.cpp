#include "tui/screen_loop.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <variant>

#include "async/race.h"
#include "async/runtime.h"
#include "cli/actions.h"
#include "store/chat_reader.h"
#include "store/ids_and_text.h"
#include "tui/conversations.h"
#include "tui/input_line.h"
#include "tui/screen.h"
#include "tui/term/input_decoder.h"
#include "tui/term/terminal_guard.h"
#include "tui/term/terminal_reader.h"

namespace wf::tui {

namespace {

constexpr int kIn = STDIN_FILENO;
constexpr int kOut = STDOUT_FILENO;
constexpr auto kIdleWake = std::chrono::hours(1);

bool is_unfinished(TransferState s) {
  return s == TransferState::Queued || s == TransferState::Connecting ||
         s == TransferState::Waiting || s == TransferState::Active ||
         s == TransferState::Interrupted;
}

void apply_transfer(TuiState& state, TransferSnapshot t) {
  if (is_unfinished(t.state)) {
    std::string tid = t.tid;
    state.transfers.insert_or_assign(std::move(tid), std::move(t));
    return;
  }
  state.transfers.erase(t.tid);
  if (t.state == TransferState::Done) return;
  std::string name(transfer_state_name(t.state));
  set_status(state, t.label + " \u2014 " + name + colon_suffix(t.error).value_or(""));
}

// Whether `history` holds `entry` already: one with its id and time. Only
// the newest entries, back to the first older than it, are looked at.
bool holds_entry(const std::vector<ChatEntry>& history, const ChatEntry& entry) {
  for (auto e = history.rbegin(); e != history.rend() && e->ts >= entry.ts; ++e) {
    if (e->mid == entry.mid && e->ts == entry.ts) return true;
  }
  return false;
}

// An entry's event may come after a history fetched again that holds it,
// and after unread counts read again that count it (the events that follow
// a gap may be older than the state read then): it is neither listed twice
// nor counted twice, and it rings only when nothing else of its gap did.
// A count stops where the node's stops, so that the same entries give the
// same count whether their events came or the state was read again.
asio::awaitable<bool> apply_entry(TuiState& state, ChatEntry entry) {
  const std::string conv = entry.conv;
  const bool outgoing = entry.dir == Direction::Out;
  const bool counted = state.counted_before && entry.ts < *state.counted_before;
  if (auto it = state.histories.find(conv); it != state.histories.end()) {
    if (!holds_entry(it->second, entry)) it->second.push_back(std::move(entry));
  }
  if (outgoing) co_return false;
  if (conv == state.selected) {
    Request request = Request::MarkRead{conv};
    (void)co_await backend_request(state.backend, std::move(request));
    co_return false;
  }
  if (counted) co_return !std::exchange(state.rang_for_gap, true);
  std::uint32_t& count = state.unread[conv];
  if (count < kUnreadWindow) ++count;
  co_return true;
}

void apply_delivered(TuiState& state, const Event::Delivered& d) {
  auto it = state.histories.find(d.conv);
  if (it == state.histories.end()) return;
  for (ChatEntry& e : it->second) {
    if (e.mid == d.mid) {
      e.delivered = true;
      return;
    }
  }
}

asio::awaitable<bool> apply_event(TuiState& state, Event event) {
  bool bell = false;
  if (auto* peers = std::get_if<Event::Peers>(&event.kind)) {
    state.devices = std::move(peers->peers);
  } else if (auto* entry = std::get_if<Event::Entry>(&event.kind)) {
    bell = co_await apply_entry(state, std::move(entry->entry));
  } else if (auto* delivered = std::get_if<Event::Delivered>(&event.kind)) {
    apply_delivered(state, *delivered);
  } else if (auto* transfer = std::get_if<Event::Transfer>(&event.kind)) {
    apply_transfer(state, std::move(transfer->transfer));
  } else if (auto* offer = std::get_if<Event::Offer>(&event.kind)) {
    // Its own line in the offers area asks about it, until it closes. An
    // offer listed already (by a state read again after a gap, which this
    // event is older than) keeps its one line.
    auto listed = std::find_if(state.offers.begin(), state.offers.end(),
                               [&](const PendingOffer& o) { return o.tid == offer->offer.tid; });
    if (listed != state.offers.end()) {
      *listed = std::move(offer->offer);
    } else {
      state.offers.push_back(std::move(offer->offer));
      bell = true;
    }
  } else if (auto* closed = std::get_if<Event::OfferClosed>(&event.kind)) {
    std::erase_if(state.offers, [&](const PendingOffer& o) { return o.tid == closed->tid; });
  } else if (auto* config = std::get_if<Event::Config>(&event.kind)) {
    state.settings = std::move(config->config);
  } else if (auto* log = std::get_if<Event::Log>(&event.kind)) {
    set_status(state, std::move(log->message));
  }
  co_return bell;
}

// Copies the node's messages into the loop's queue; the end of the node's
// queue is the end of the service connection.
asio::awaitable<void> forward_node_messages(QueueReceiver<BackendMsg> node,
                                            QueueSender<LoopItem> loop) {
  for (;;) {
    std::optional<BackendMsg> msg = co_await node.recv();
    if (!msg) {
      loop.send(LoopItem(BackendMsg(BackendMsg::Closed{})));
      co_return;
    }
    if (!loop.send(LoopItem(std::move(*msg)))) co_return;
  }
}

Status draw(term::Terminal& terminal, TuiState& state) {
  WF_TRY_ASSIGN(term::Surface frame, terminal.new_frame());
  draw_screen(frame, state);
  return terminal.draw(frame);
}

Clock::time_point timer_deadline(const TuiState& state) {
  return state.status ? state.status->set_at + kStatusLife : Clock::now() + kIdleWake;
}

// The loop itself; its result is the drawing failure that ended it, if any.
asio::awaitable<Status> run_loop(TuiState& state, QueueReceiver<LoopItem>& items) {
  term::Terminal terminal(kOut);
  while (!state.quit) {
    if (Status drawn = draw(terminal, state); !drawn) co_return drawn;
    co_await take_loop_item(state, items);
  }
  co_return ok_status();
}

void write_ignoring_failure(std::string_view bytes) { (void)term::write_all(kOut, bytes); }

}  // namespace

TuiState initial_state(Backend backend, Snapshot snapshot) {
  TuiState state;
  state.backend = std::move(backend);
  state.fingerprint = std::move(snapshot.fingerprint);
  adopt_snapshot(state, std::move(snapshot));
  return state;
}

void adopt_snapshot(TuiState& state, Snapshot snapshot) {
  state.settings = std::move(snapshot.config);
  state.devices = std::move(snapshot.peers);
  state.offers = std::move(snapshot.offers);
  state.unread =
      std::map<std::string, std::uint32_t>(snapshot.unread.begin(), snapshot.unread.end());
  const std::map<std::string, TransferSnapshot> shown = std::exchange(state.transfers, {});
  // A shown transfer that has finished ends as its last event would have
  // ended it; the unfinished ones are listed after, so that no finished
  // row of the same id takes one of them away.
  for (TransferSnapshot& t : snapshot.transfers) {
    if (!is_unfinished(t.state) && shown.contains(t.tid)) apply_transfer(state, std::move(t));
  }
  for (TransferSnapshot& t : snapshot.transfers) {
    if (is_unfinished(t.state)) apply_transfer(state, std::move(t));
  }
}

namespace {

// Whether `now`, the node's state read again after a gap, shows what
// `shown` did not: an offer it did not list, or more unread entries in a
// conversation other than the open one.
bool shows_news(const TuiState& shown, const Snapshot& now) {
  for (const PendingOffer& o : now.offers) {
    if (std::none_of(shown.offers.begin(), shown.offers.end(),
                     [&](const PendingOffer& s) { return s.tid == o.tid; }))
      return true;
  }
  for (const auto& [conv, count] : now.unread) {
    if (conv == shown.selected) continue;
    const auto before = shown.unread.find(conv);
    if (before == shown.unread.end() || count > before->second) return true;
  }
  return false;
}

// After a gap in the node's events: the node's whole state read again and
// adopted, the entries recorded before it was asked for counted no more
// (TuiState::counted_before), and the open conversation's history fetched
// again (the others are fetched when opened). Gives whether the bell rings
// for what the state shows new. A state that cannot be read changes
// nothing: the connection has ended, and its end follows in the queue.
asio::awaitable<bool> relearn_state(TuiState& state) {
  // Taken before asking: every entry recorded before it is in the counts.
  const std::int64_t asked_at = now_millis();
  Result<Snapshot> snapshot = co_await backend_snapshot(state.backend);
  if (!snapshot) co_return false;  // the connection has ended: its end follows
  const bool news = shows_news(state, *snapshot);
  adopt_snapshot(state, std::move(*snapshot));
  state.counted_before = asked_at;
  state.rang_for_gap = news;
  co_await reload_open_conversation(state);
  co_return news;
}

}  // namespace

asio::awaitable<void> take_loop_item(TuiState& state, QueueReceiver<LoopItem>& items) {
  auto got = co_await race(items.recv(), timer_deadline(state));
  if (got.finished()) {
    std::optional<LoopItem>& item = got.value();
    if (!item) {
      state.quit = std::string(kServiceStopped);
    } else if (auto* event = std::get_if<term::TerminalEvent>(&*item)) {
      co_await handle_terminal_event(state, std::move(*event));
    } else if (co_await handle_backend_msg(state, std::move(std::get<BackendMsg>(*item)))) {
      ring_bell();
    }
  }
  // An item that was waiting already wins over the timer, so a busy node
  // (the progress of a transfer) would hold an old status for good: its
  // age is looked at after every item.
  if (state.status && Clock::now() - state.status->set_at >= kStatusLife) state.status.reset();
}

asio::awaitable<bool> handle_backend_msg(TuiState& state, BackendMsg msg) {
  if (auto* e = std::get_if<BackendMsg::Event>(&msg.kind))
    co_return co_await apply_event(state, std::move(*e->event));
  if (std::holds_alternative<BackendMsg::Missed>(msg.kind)) co_return co_await relearn_state(state);
  if (std::holds_alternative<BackendMsg::Closed>(msg.kind))
    state.quit = std::string(kServiceStopped);
  co_return false;  // window commands and update status are not the screen's
}

std::optional<std::string> colon_suffix(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return ": " + *text;
}

void ring_bell() { write_ignoring_failure("\a"); }

asio::awaitable<TuiState> opening_state(Backend backend, Snapshot snapshot,
                                        std::vector<std::string> notices) {
  TuiState state = initial_state(std::move(backend), std::move(snapshot));
  std::string everyone(kEveryone);
  co_await open_conversation(state, std::move(everyone));
  if (state.backend.is_local()) set_status_text(state, kStandalone);
  state.notices = std::move(notices);
  co_return state;
}

asio::awaitable<Result<int>> run_screen(BackendConnection open) {
  TuiState state = co_await opening_state(std::move(open.backend), std::move(open.snapshot),
                                          std::move(open.notices));

  term::TerminalGuard guard;
  if (Status prepared = guard.prepare(kIn, kOut); !prepared) {
    co_await shutdown_backend(state.backend);
    co_return std::move(prepared).error().context("failed to initialize terminal");
  }
  write_ignoring_failure(term::kBracketedPasteOn);

  // Named ends rather than a structured binding: the reader's callback
  // captures the sender, and not every compiler can capture a binding.
  auto queue = make_queue<LoopItem>();
  auto& sender = queue.first;
  auto& items = queue.second;
  RuntimeHandle runtime = co_await current_runtime();
  auto forwarder = runtime.spawn(forward_node_messages(std::move(open.messages), sender));
  term::start_terminal_reader(
      kIn, kOut, [sender](term::TerminalEvent e) { return sender.send(LoopItem(std::move(e))); });

  Status loop = co_await run_loop(state, items);

  write_ignoring_failure(term::kBracketedPasteOff);
  if (Status restored = guard.restore(); !restored) {
    std::string line = "Failed to restore terminal: " + restored.error().full_text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  forwarder.abort();
  co_await shutdown_backend(state.backend);
  if (!loop) co_return std::move(loop).error();
  if (state.quit && !state.quit->empty()) {
    std::string line = "wf: " + *state.quit + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    co_return 1;
  }
  co_return 0;
}

}  // namespace wf::tui

namespace wf {

asio::awaitable<Result<int>> run_tui() {
  WF_CO_TRY_ASSIGN(BackendConnection open, co_await connect_backend(true, StartNotices::ToCaller));
  co_return co_await tui::run_screen(std::move(open));
}

}  // namespace wf
