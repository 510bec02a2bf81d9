#include "node/outbox.h"

#include <algorithm>

#include "node/dial.h"
#include "node/scheduler.h"
#include "node/transfers.h"
#include "platform/memory.h"
#include "store/ids_and_text.h"
#include "transfer/send.h"
#include "util/random.h"
#include "util/utf8.h"

namespace wf {

namespace {

std::vector<std::string> top_paths(const OutgoingJob& job) {
  std::vector<std::string> paths;
  for (const ScannedTop& top : job.tops) paths.push_back(utf8_lossy(top.abs));
  return paths;
}

// The file entry of a completed job, in the conversation with the device.
void record_sent_files(Node& node, const OutgoingJob& job) {
  node.state.with([&](const Settings& s) {
    ChatEntry entry;
    entry.kind = EntryKind::File;
    entry.dir = Direction::Out;
    entry.conv = job.peer_id;
    entry.sender_id = node.identity.device_id;
    entry.sender_name = s.config.display_name;
    entry.file = FileSummary{job.label, job.total, static_cast<std::uint32_t>(job.files.size()),
                             top_paths(job)};
    entry.ts = now_millis();
    entry.mid = job.tid;
    entry.delivered = true;
    record_chat_entry(node.chats, node, std::move(entry));
  });
}

// One attempt: connecting, the device's address, the dial, the transfer.
asio::awaitable<SendOutcome> attempt(const std::shared_ptr<Node>& node, const OutgoingJob& job,
                                     const CancellationToken& token, const ProgressFn& progress) {
  progress(progress::SetState{TransferState::Connecting});
  std::optional<asio::ip::tcp::endpoint> address = peer_address(*node, job.peer_id);
  if (!address) co_return SendOutcome::failed(false, job.peer_name + " is not reachable right now");
  auto dialled = co_await dial_peer(*address, node, job.peer_id, ConnectionKind::Transfer);
  if (!dialled) co_return SendOutcome::failed(false, dialled.error().full_text());
  SecureChannel& channel = dialled->channel;
  // A receiver that stops reading cannot hold the data back for good.
  channel.writer.limit_write_wait(node->options.transfer_idle_limit);
  co_return co_await send_transfer(node->runtime, std::move(channel.reader), channel.writer, job,
                                   token, progress, node->options.confirm_timeout);
}

// Waits out the pause before the next attempt; false when the token fired.
// The device coming back ends the pause early: a "peers" event among
// `events` (the node's, subscribed before the pause was announced) that
// lists it online, or a chat session of it newer than `met`, the one the
// failed attempt met (0: none). The session is looked at when the pause
// begins, since a device that came back before then (while the failed
// attempt was still winding down) was published before this wait could
// hear of it, and again on each "peers" event and each report of skipped
// events. The session the attempt met, still there (after a failure of the
// device's storage, say), does not end the pause.
asio::awaitable<bool> wait_to_retry(const std::shared_ptr<Node>& node, EventReceiver& events,
                                    const std::string& peer_id, std::uint64_t met,
                                    std::chrono::milliseconds delay,
                                    const CancellationToken& token) {
  auto back = [&] { return node->devices.session_serial(peer_id) > met; };
  if (back()) co_return !token.is_cancelled();
  const Clock::time_point deadline = Clock::now() + delay;
  auto came_online = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto got = co_await events.recv();
      if (got.is_closed()) {
        co_await sleep_until(deadline);
        co_return;
      }
      if (!got.has_value()) {
        if (back()) co_return;
        continue;
      }
      const auto* peers = std::get_if<Event::Peers>(&got.value()->kind);
      if (peers == nullptr) continue;
      const bool online =
          std::any_of(peers->peers.begin(), peers->peers.end(),
                      [&](const PeerInfo& p) { return p.id == peer_id && p.online; });
      if (online || back()) co_return;
    }
  };
  auto waited = co_await race(came_online(), token, deadline);
  co_return !waited.cancelled();
}

// Waits until kMinAttemptGap has passed since the attempt that `began`
// (by the node's attempt clock); at once when it has. False when the token
// fired.
asio::awaitable<bool> keep_attempt_gap(const std::shared_ptr<Node>& node, Clock::time_point began,
                                       const CancellationToken& token) {
  const Clock::duration left = began + kMinAttemptGap - node->options.attempt_clock();
  if (left <= Clock::duration::zero()) co_return !token.is_cancelled();
  auto waited = co_await race(node->options.attempt_wait(left), token);
  co_return !waited.cancelled();
}

asio::awaitable<void> deliver_job(std::shared_ptr<Node> node, OutgoingJob job,
                                  CancellationToken token) {
  const ProgressFn progress = progress_context(node, TransferKey::outgoing(job.tid));
  std::uint32_t attempts = 0;
  for (;;) {
    auto slot = co_await race(node->transfers.send_slots().acquire(), token);
    if (!slot.finished()) {
      finish_job(node, job.tid, TransferState::Canceled, std::nullopt);
      co_return;
    }
    // The device's session as the attempt starts: one newer than it, once
    // the attempt has failed, means the device went and came back.
    const std::uint64_t met = node->devices.session_serial(job.peer_id);
    const Clock::time_point began = node->options.attempt_clock();
    SendOutcome outcome = co_await attempt(node, job, token, progress);
    slot.value().release();
    // What the attempt freed (its buffers, one object or more per file)
    // goes back to the system, not into the heaps for good.
    platform::release_free_memory();

    switch (outcome.kind) {
      case SendOutcome::Kind::Done:
        record_sent_files(*node, job);
        finish_job(node, job.tid, TransferState::Done, std::nullopt);
        co_return;
      case SendOutcome::Kind::Rejected:
        finish_job(node, job.tid, TransferState::Rejected, std::move(outcome.text));
        co_return;
      case SendOutcome::Kind::Canceled:
        finish_job(node, job.tid, TransferState::Canceled, std::move(outcome.text));
        co_return;
      case SendOutcome::Kind::Failed: break;
    }
    if (outcome.fatal) {
      finish_job(node, job.tid, TransferState::Failed, std::move(outcome.text));
      co_return;
    }
    if (token.is_cancelled()) {
      finish_job(node, job.tid, TransferState::Canceled, std::nullopt);
      co_return;
    }
    if (now_millis() - job.created > kJobMaxAgeMs) {
      finish_job(node, job.tid, TransferState::Failed, "gave up: " + outcome.text);
      co_return;
    }
    ++attempts;
    const std::chrono::milliseconds pause = spread_retry_delay(attempts);
    // Listening first: the device may come online as soon as the row says
    // when the next attempt comes.
    EventReceiver events = node->subscribe();
    set_transfer_interrupted(node, TransferKey::outgoing(job.tid), std::move(outcome.text),
                             now_millis() + pause.count());
    // The pause may end early (the device is back), but the next attempt
    // keeps its distance from this one.
    bool go_on = co_await wait_to_retry(node, events, job.peer_id, met, pause, token);
    if (go_on) go_on = co_await keep_attempt_gap(node, began, token);
    if (!go_on) {
      finish_job(node, job.tid, TransferState::Canceled, std::nullopt);
      co_return;
    }
  }
}

}  // namespace

std::chrono::seconds retry_delay(std::uint32_t attempts) {
  const std::int64_t seconds = 10ll << std::min<std::uint32_t>(attempts, 5);
  return std::chrono::seconds(std::min<std::int64_t>(seconds, 300));
}

std::chrono::milliseconds spread_retry_delay(std::uint32_t attempts) {
  const std::chrono::milliseconds base = retry_delay(attempts);
  return base +
         std::chrono::milliseconds(uniform_below(static_cast<std::uint64_t>(base.count()) / 2 + 1));
}

void spawn_outgoing_job(const std::shared_ptr<Node>& node, OutgoingJob job, TransferState initial) {
  const TransferKey key = TransferKey::outgoing(job.tid);
  TransferEntry entry;
  TransferSnapshot& view = entry.view;
  view.tid = job.tid;
  view.dir = Direction::Out;
  view.peer_id = job.peer_id;
  view.peer_name = job.peer_name;
  view.label = job.label;
  view.total_bytes = job.total;
  view.file_count = static_cast<std::uint32_t>(job.files.size());
  view.state = initial;
  view.paths = top_paths(job);
  view.started_at = now_millis();
  const CancellationToken token = entry.cancel_token;
  TransferSnapshot published = view;
  node->transfers.put_row(key, std::move(entry));
  node->publish(Event::Transfer{std::move(published)});
  node->transfers.attach_delivery(key, node->spawn(deliver_job(node, std::move(job), token)));
}

void finish_job(const std::shared_ptr<Node>& node, const std::string& tid, TransferState state,
                std::optional<std::string> error) {
  delete_outgoing_job(node->data_dir, tid);
  set_transfer_state(node, TransferKey::outgoing(tid), state, std::move(error));
}

void resume_outbox(const std::shared_ptr<Node>& node) {
  std::vector<std::string> notices;
  for (OutgoingJob& job : load_outbox(node->data_dir, now_millis(), notices)) {
    spawn_outgoing_job(node, std::move(job), TransferState::Interrupted);
  }
  for (std::string& notice : notices) node->add_data_folder_notice(std::move(notice));
}

}  // namespace wf
