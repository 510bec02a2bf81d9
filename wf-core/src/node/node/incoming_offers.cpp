#include "node/incoming_offers.h"

#include "async/race.h"
#include "node/chosen_devices.h"
#include "node/devices.h"
#include "node/incoming_attempts.h"
#include "node/scheduler.h"
#include "node/session.h"
#include "node/transfers.h"
#include "store/ids_and_text.h"
#include "transfer/answer_offer.h"
#include "transfer/held_offers.h"
#include "transfer/offer_checks.h"
#include "transfer/receive_data.h"
#include "transfer/send.h"
#include "util/utf8.h"

namespace wf {

namespace {

// Lists the offer's transfer as waiting (TransferBook::list_incoming): a
// new row, or the row of the same transfer from the same device, kept with
// its figures, once every earlier attempt of the transfer has ended and
// recorded its outcome there (node/incoming_attempts.h). The row is this
// offer's `attempt` from now on.
void list_incoming(Node& node, const TransferKey& key, std::uint64_t attempt, const Offer& offer,
                   const std::string& display_name, const std::string& label,
                   const CancellationToken& token) {
  TransferSnapshot fresh;
  fresh.tid = offer.tid;
  fresh.dir = Direction::In;
  fresh.peer_id = key.sender;
  fresh.peer_name = display_name;
  fresh.label = label;
  fresh.total_bytes = offer.total;
  fresh.file_count = static_cast<std::uint32_t>(offer.files.size());
  fresh.started_at = now_millis();
  node.publish(
      Event::Transfer{node.transfers.list_incoming(key, attempt, std::move(fresh), token)});
}

// The consent step of one offer: at once with auto-accept, else the
// question to the front ends and the wait for an answer. Its pending entry
// carries `serial`, which tells it from a later offer's entry under the
// same key.
asio::awaitable<ConsentAnswer> ask_user(std::shared_ptr<Node> node, TransferKey key,
                                        PendingOffer offer, bool auto_accept,
                                        std::uint64_t serial) {
  if (auto_accept) co_return std::nullopt;
  // Named ends rather than a structured binding: the lambda below captures
  // one, and not every compiler can capture a binding.
  auto ends = make_oneshot<bool>();
  auto& answer = ends.first;
  auto& reply = ends.second;
  if (!node->transfers.add_pending(key, PendingEntry{offer, std::move(answer), serial})) {
    co_return ConsentAnswer(std::string("declined"));
  }
  node->publish(Event::Offer{offer});

  auto waited = co_await race(reply.recv(), node->options.consent_timeout);
  // Only this offer's own entry goes; one that replaced it stays listed.
  if (node->transfers.end_pending(key, serial)) node->publish(Event::OfferClosed{key.tid});
  if (!waited.finished()) co_return ConsentAnswer(std::string("timed out"));
  const std::optional<bool>& accepted = waited.value();
  if (accepted && *accepted) co_return std::nullopt;
  co_return ConsentAnswer(std::string("declined"));
}

// The sender's saved file policy decides; without one, the settings do.
struct Acceptance {
  bool auto_accept = false;
  std::string download_dir;
};

Acceptance acceptance_for(Node& node, const std::string& sender) {
  return node.state.with([&](const Settings& s) {
    Acceptance a{s.config.auto_accept, s.config.download_dir};
    auto it = s.state.peers_seen.find(sender);
    if (it != s.state.peers_seen.end()) {
      if (it->second.files == FilePolicy::AlwaysAccept) a.auto_accept = true;
      if (it->second.files == FilePolicy::AlwaysAsk) a.auto_accept = false;
    }
    return a;
  });
}

void record_received_files(Node& node, const std::string& sender, const std::string& display_name,
                           const Offer& offer, const std::string& label,
                           const std::vector<std::string>& saved) {
  std::string entry_label = label;
  if (saved.size() == 1) {
    const std::string& path = saved.front();
    const std::string name = path.substr(path.rfind('/') + 1);
    if (!name.empty()) entry_label = utf8_lossy(name);
  }
  ChatEntry entry;
  entry.kind = EntryKind::File;
  entry.dir = Direction::In;
  entry.conv = sender;
  entry.sender_id = sender;
  entry.sender_name = display_name;
  entry.file =
      FileSummary{entry_label, offer.total, static_cast<std::uint32_t>(offer.files.size()), saved};
  entry.ts = now_millis();
  entry.mid = offer.tid;
  entry.delivered = false;
  record_chat_entry(node.chats, node, std::move(entry));
}

void remember_received(Node& node, const std::string& sender, const Offer& offer) {
  if (Status saved = node.transfers.finished().remember(sender, offer, now_millis()); !saved) {
    node.publish_log(std::string(kCouldNotSaveReceived) + saved.error().full_text());
  }
}

// Sets the row's end state, when the row is still `attempt`'s: an offer
// replaced by a repeated one ends without touching the newer offer's row.
void record_outcome(const std::shared_ptr<Node>& node, const TransferKey& key,
                    std::uint64_t attempt, ReceiveOutcome outcome) {
  std::visit(
      [&](auto& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, ReceiveOutcome::Done>) {
          set_transfer_state(node, key, TransferState::Done, std::nullopt, attempt);
        } else if constexpr (std::is_same_v<O, ReceiveOutcome::Rejected>) {
          set_transfer_state(node, key, TransferState::Rejected, std::move(o.reason), attempt);
        } else if constexpr (std::is_same_v<O, ReceiveOutcome::Canceled>) {
          set_transfer_state(node, key, TransferState::Canceled, std::move(o.reason), attempt);
        } else {
          set_transfer_state(node, key,
                             o.fatal ? TransferState::Failed : TransferState::Interrupted,
                             std::move(o.message), attempt);
        }
      },
      outcome.v);
}

// Why an offer waiting for its room was not taken in: its sender left.
constexpr std::string_view kSenderLeft = "the sender left";

// Waits until `share` is ready (its offer may be in memory: the transfers
// that gave way for it have let go), until `deadline` at most; false when
// it is not by then.
asio::awaitable<bool> until_ready(const HeldOffers::Share& share, Clock::time_point deadline) {
  if (share.ready()) co_return true;
  (void)co_await race(share.ready_signal().wait(), deadline);
  co_return share.ready();
}

// Makes `held` the share of what `offer` costs, taking one when there is
// none yet (a frame of one piece, decoded without asking) and waiting
// until `deadline` for it to be ready, or until the sender leaves (`reader`
// sees its end), which keeps nothing for it; the error says why it is not
// granted.
asio::awaitable<Status> hold_offer(Node& node, SecureReader& reader, const std::string& sender,
                                   bool chosen, const Offer& offer, Clock::time_point deadline,
                                   std::unique_ptr<HeldOffers::Share>& held) {
  const std::size_t cost = offer_memory(offer);
  if (held) co_return held->resize(cost);
  WF_CO_TRY_ASSIGN(held, node.transfers.held_offers().take(sender, cost, chosen));
  const std::optional<bool> ready =
      co_await reader.unless_peer_leaves(until_ready(*held, deadline));
  if (!ready) co_return Error(std::string(kSenderLeft));
  if (!*ready) co_return Error(std::string(kAllOffersFull));
  co_return Status();
}

// The progress of the transfer as the node records it, and as its share of
// what offers hold learns it: from the moment it is accepted it keeps its
// share only while it moves (the receiver's own work for it counts as
// moving, and so does the part of a resumed file its sender reads back),
// and when it gives way (its room goes to another device's offer)
// `room_taken` and then `token` fire, which end it at once: its reads and
// its writes that wait on the sender stop with `token`.
ProgressFn watched_progress(ProgressFn record, HeldOffers::Share& held,
                            std::chrono::steady_clock::duration window, CancellationToken token,
                            CancellationToken room_taken) {
  return [record = std::move(record), &held, window, token = std::move(token),
          room_taken = std::move(room_taken)](TransferProgress report) {
    if (const auto* state = std::get_if<progress::SetState>(&report)) {
      if (state->state == TransferState::Active) {
        held.under_way(window, [token, room_taken] {
          room_taken.cancel();
          token.cancel();
        });
      }
    } else if (const auto* moved = std::get_if<progress::BytesMoved>(&report)) {
      held.moved(moved->count);
    } else if (const auto* work = std::get_if<progress::AtWork>(&report)) {
      held.at_work(work->working);
      return;
    } else if (const auto* read_back = std::get_if<progress::ReadBack>(&report)) {
      held.moved(read_back->count);
      return;
    }
    record(std::move(report));
  };
}

// Tells the sender to offer again later, as a failure of this device's
// storage: a sender keeps its job then and tries again after its pause,
// where a refusal would end the job for good.
asio::awaitable<void> offer_again_later(SecureWriter& writer, const Error& why) {
  (void)co_await send_storage_error(writer, why.message());
  writer.shutdown_send();
}

// How long a new attempt of a transfer waits for the earlier ones to end:
// the stall limit, and never so long that its sender, which waits
// kAnswerTimeout for the answer to its offer (the offer's own
// kOfferTimeout to arrive included), gives up first.
Clock::duration longest_wait_for_turn(const NodeOptions& options) {
  constexpr Clock::duration kMost = kAnswerTimeout - kOfferTimeout - std::chrono::seconds(10);
  return std::min<Clock::duration>(options.transfer_idle_limit, kMost);
}

// How the wait of an attempt for its turn ended.
enum class TurnWait {
  Taken,    // every earlier attempt has ended
  Gone,     // its sender left, a later attempt took over, or the node stops
  TooLong,  // the earlier ones did not end in time
};

// Waits until every earlier attempt of the transfer that `turn` belongs to
// has ended, for `longest` at most, unless its sender leaves (`reader` sees
// its end), `taken_over` fires or the node stops first.
asio::awaitable<TurnWait> wait_for_turn(Node& node, SecureReader& reader,
                                        const IncomingAttempts::Turn& turn,
                                        const CancellationToken& taken_over,
                                        Clock::duration longest) {
  RaceEnd end = RaceEnd::Cancelled;
  auto earlier_ended = [&]() -> asio::awaitable<bool> {
    end = (co_await race(turn.earlier_ended(), taken_over, Clock::now() + longest)).end();
    co_return end == RaceEnd::Finished;
  };
  auto waited = co_await race(reader.unless_peer_leaves(earlier_ended()), node.shutdown);
  if (!waited.finished() || !waited.value()) co_return TurnWait::Gone;
  if (end == RaceEnd::TimedOut) co_return TurnWait::TooLong;
  co_return end == RaceEnd::Finished ? TurnWait::Taken : TurnWait::Gone;
}

}  // namespace

asio::awaitable<void> handle_incoming_transfer(std::shared_ptr<Node> node, SecureChannel channel,
                                               Hello hello) {
  const std::string sender = channel.peer_id;
  // Every write of the transfer, as every read, waits on the sender for
  // the stall limit at most: a sender that stops reading cannot hold the
  // transfer open.
  channel.writer.limit_write_wait(node->options.transfer_idle_limit);
  const Clock::time_point offer_deadline = Clock::now() + node->options.offer_timeout;
  // A blocked device's offer is declined below, before anything of it is
  // weighed or held: it is never told to come again.
  const bool blocked = is_blocked(*node, sender);
  // A device the user chose is held to its own bound only.
  bool chosen = false;
  if (!blocked) chosen = co_await chosen_by_user(node, sender);
  // What this transfer holds of what its device's offers may hold
  // (transfer/held_offers.h): a share for the most that decoding the
  // offer's frame may hold, taken once the frame is whole and before any of
  // it is decoded, and then for the offer itself. The frame is decoded only
  // once the share is ready: once the transfers that gave way for it have
  // let go of their offers. A sender that leaves while it waits takes its
  // share with it. Declared before the offer, so that the offer is let go
  // before its share, which gives the memory back to the system.
  std::unique_ptr<HeldOffers::Share> held;
  std::optional<Error> no_share;
  if (!blocked) {
    channel.reader.gate_frames([&](std::size_t bytes) -> asio::awaitable<bool> {
      Result<std::unique_ptr<HeldOffers::Share>> taken =
          node->transfers.held_offers().take(sender, bytes, chosen);
      if (!taken) {
        no_share = std::move(taken).error();
        co_return false;
      }
      held = std::move(*taken);
      if (!co_await until_ready(*held, offer_deadline)) {
        held.reset();
        no_share = Error(std::string(kAllOffersFull));
        co_return false;
      }
      co_return true;
    });
  }
  auto first = co_await read_frame_timeout(channel.reader, offer_deadline);
  channel.reader.gate_frames(nullptr);
  if (no_share) {
    co_await offer_again_later(channel.writer, *no_share);
    co_return;
  }
  if (!first || !std::holds_alternative<Frame>(*first)) co_return;
  auto* offer_frame = std::get_if<frame::Offer>(&std::get<Frame>(*first));
  if (offer_frame == nullptr) co_return;
  // A refused offer is let go before its refusal goes out, which may wait
  // on the sender for the stall limit: a blocked device's offer, decoded
  // outside any share, is held no longer than its decoding.
  Offer& offered = offer_frame->offer;
  if (Result<std::uint64_t> valid = validate_offer(offered); !valid) {
    const std::string text = valid.error().message();
    offered = Offer();
    Frame refusal = frame::Error{"bad-offer", text};
    (void)co_await send_frame(channel.writer, std::move(refusal));
    node->publish_log("Rejected a bad file offer from " + cut_name(hello.name) + ": " + text);
    co_return;
  }
  if (blocked || is_blocked(*node, sender)) {
    Frame refusal = frame::Reject{offered.tid, std::string("declined")};
    offered = Offer();
    (void)co_await send_frame(channel.writer, std::move(refusal));
    co_return;
  }
  Offer offer = std::move(offered);
  // From now on the share is what the offer costs, which may be more than
  // its frame's size (every path, even of a few bytes, costs tens of bytes).
  if (Status kept =
          co_await hold_offer(*node, channel.reader, sender, chosen, offer, offer_deadline, held);
      !kept) {
    // The offer and its share go before the answer, which may wait on the
    // sender for the stall limit; a sender gone gets none.
    offer = Offer();
    held.reset();
    if (kept.error().message() != kSenderLeft) {
      co_await offer_again_later(channel.writer, kept.error());
    }
    co_return;
  }
  const TransferKey key = TransferKey::incoming(sender, offer.tid);
  CancellationToken token;
  // A transfer stopped (canceled, ended to give its room to another
  // device's offer, or taken over by a later attempt) ends at once, also
  // when it waits to write.
  channel.writer.stop_waiting_on(token);
  // One attempt of a transfer at a time: a sender that gave up on an
  // earlier attempt (this device was still reading back its part, or
  // syncing a large file, say) comes again while that one may still be at
  // work on the same partial files. The earlier ones are told to end, not
  // for good (their resume folder stays for this one), and this one goes
  // on once they have ended; what they finished counts. An earlier attempt
  // that does not end in time leaves its sender to come again later, with
  // nothing kept.
  CancellationToken taken_over;
  IncomingAttempts::Turn turn = node->transfers.incoming_attempts().take(key, [token, taken_over] {
    taken_over.cancel();
    token.cancel();
  });
  const TurnWait waited = co_await wait_for_turn(*node, channel.reader, turn, taken_over,
                                                 longest_wait_for_turn(node->options));
  if (waited != TurnWait::Taken) {
    turn.leave();
    offer = Offer();
    held.reset();
    if (waited == TurnWait::TooLong) {
      co_await offer_again_later(channel.writer, Error(std::string(kEarlierAttemptAtWork)));
    }
    co_return;
  }
  // Received whole before, but its sender did not learn so: it is told
  // that nothing is missing, and nothing is listed or asked. Its files are
  // not touched.
  if (node->transfers.finished().contains(sender, offer)) {
    turn.leave();
    co_await answer_finished_offer(channel.reader, channel.writer, offer);
    co_return;
  }

  const std::string display_name = device_display_name(*node, sender);
  const std::string label = offer_summary(offer.tops, offer.files.size());
  // Tells this connection's pending entry and row from those of a later
  // offer of the same transfer.
  const std::uint64_t serial = node->transfers.new_attempt();
  list_incoming(*node, key, serial, offer, display_name, label, token);

  const Acceptance acceptance = acceptance_for(*node, sender);
  const ReceiveContext context{
      acceptance.download_dir, sender,
      is_valid_ident(hello.tech) ? hello.tech : sanitize_technical_name(hello.tech),
      // Share the node's ownership: all live in it.
      std::shared_ptr<ReservedNames>(node, &node->transfers.reserved_names()),
      std::shared_ptr<SpaceClaims>(node, &node->transfers.space_claims()),
      std::shared_ptr<ReceiveLanes>(node, &node->transfers.receive_lanes()),
      node->options.transfer_idle_limit};
  PendingOffer pending{offer.tid, sender,      display_name,
                       label,     offer.total, static_cast<std::uint32_t>(offer.files.size())};
  AskConsent ask = [node, key, pending, auto_accept = acceptance.auto_accept, serial] {
    return ask_user(node, key, pending, auto_accept, serial);
  };

  // A named local: g++ 12 destroys a braced temporary inside a co_await
  // expression twice.
  CancellationToken room_taken;
  IncomingTransfer incoming{
      channel.reader,
      channel.writer,
      offer,
      context,
      std::move(ask),
      token,
      watched_progress(progress_context(node, key, serial), *held,
                       node->options.transfer_idle_limit, token, room_taken),
      [&node = *node, &sender, &offer] { remember_received(node, sender, offer); },
      room_taken,
      taken_over};
  // A stopping node ends the transfer at once, with the connection, so the
  // sender learns it now rather than when the node's last task has ended;
  // what arrived stays for the resumption.
  auto received =
      co_await race(receive_transfer(node->runtime, std::move(incoming)), node->shutdown);
  if (!received.has_value()) co_return;
  ReceiveOutcome outcome = std::move(received.value());

  // Only the entry this offer's own consent step made: a later offer of the
  // same transfer may wait under the same key by now.
  if (node->transfers.remove_pending(key, serial)) node->publish(Event::OfferClosed{offer.tid});

  if (auto* done = std::get_if<ReceiveOutcome::Done>(&outcome.v)) {
    record_received_files(*node, sender, display_name, offer, label, done->saved_paths);
  }
  // Before the turn goes: a later attempt of the transfer lists its row
  // only once this one's outcome is on it.
  record_outcome(node, key, serial, std::move(outcome));
}

void respond_offer(Node& node, const std::string& tid, bool accept) {
  if (std::optional<PendingEntry> entry = node.transfers.take_pending(tid)) {
    (void)std::move(entry->answer).send(accept);
  }
}

void decline_offers_of(Node& node, const std::string& peer_id) {
  for (PendingEntry& entry : node.transfers.take_pending_of(peer_id)) {
    (void)std::move(entry.answer).send(false);
  }
}

std::vector<PendingOffer> pending_offer_list(Node& node) { return node.transfers.pending(); }

}  // namespace wf
