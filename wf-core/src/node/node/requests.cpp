/*
 * Maps each kind of front-end request to calls on the node's parts and wraps the outcome as a
 * Reply or an Error. handle_request visits the request's variant, and overload resolution on the
 * held type picks the matching arm. An arm is a coroutine that takes the node reference and its
 * request by value, so both live in its frame across every wait. Work that may be slow on disk
 * goes through run_blocking; its lambdas capture by reference, which holds because the arm stays
 * suspended until they have returned.
 */
#include "node/requests.h"

#include <algorithm>
#include <variant>

#include "async/blocking_pool.h"
#include "node/chat.h"
#include "node/chosen_devices.h"
#include "node/device_settings.h"
#include "node/devices.h"
#include "node/dial.h"
#include "node/incoming_offers.h"
#include "node/outbox.h"
#include "node/pairing_link.h"
#include "node/snapshot.h"
#include "node/transfer_cancel.h"
#include "store/chat_reader.h"
#include "store/ids_and_text.h"
#include "transfer/scan.h"
#include "web/session.h"

namespace wf {

namespace {

using Answer = asio::awaitable<Result<Reply>>;
using NodeRef = std::shared_ptr<Node>;

// The most history entries one request returns.
constexpr std::uint64_t kMaxHistoryEntries = 5000;

Answer arm(NodeRef node, Request::Hello) {
  // Awaited into a local: g++ 12 miscompiles a co_await inside a braced
  // initializer.
  Snapshot state = co_await snapshot(node);
  co_return Reply::Snapshot{std::move(state)};
}

Answer arm(NodeRef node, Request::History r) {
  // A larger limit is lowered, not refused: 20000 becomes 5000, while 10 stays 10.
  const std::uint64_t limit = std::min(r.limit, kMaxHistoryEntries);
  // A read that fails answers an empty history, never an error.
  std::vector<ChatEntry> entries =
      co_await run_blocking([&node, &r, limit]() -> std::vector<ChatEntry> {
        try {
          return load_conversation(node->chats, r.conv, limit);
        } catch (const std::exception&) {
          return {};
        }
      });
  co_return Reply::History{std::move(entries)};
}

Answer arm(NodeRef node, Request::SendMessage r) {
  Result<ChatEntry> entry = co_await send_chat_message(node, std::move(r.conv), std::move(r.text));
  if (!entry) co_return std::move(entry).error();
  co_return Reply::Entry{std::move(*entry)};
}

Answer arm(NodeRef node, Request::SendFiles r) {
  // Whether the device is online does not matter: a job for an offline
  // device is saved and waits for it.
  std::optional<Error> refused = node->state.with([&](const Settings& s) -> std::optional<Error> {
    // The record is used only inside this callback; what leaves it is a finished Error or nothing,
    // never a reference into the settings.
    auto it = s.state.peers_seen.find(r.peer);
    if (it == s.state.peers_seen.end()) return Error("unknown device");
    const SeenPeer& peer = it->second;
    if (!peer.blocked) return std::nullopt;
    // The user's own alias wins over the announced name: a device "PC-7" with the alias "Attic" is
    // called "Attic" here.
    return Error("You blocked " + (peer.alias.empty() ? peer.name : peer.alias) +
                 ". Unblock it to send files.");
  });
  if (refused) co_return std::move(*refused);

  // Made before the scan because the job is built with it; the same id goes back in the reply, so
  // the front end can ask about or cancel this transfer.
  std::string tid = new_random_id();
  std::string peer_name = device_display_name(*node, r.peer);
  Result<OutgoingJob> job = co_await run_blocking([&] {
    return scan_selection(tid, r.peer, peer_name, std::span<const std::string>(r.paths));
  });
  if (!job) co_return Error(job.error().full_text());
  // A failed save is only logged and the job still starts. The save has to come first, since
  // spawn_outgoing_job takes the job by move.
  if (Status saved = save_outgoing_job(node->data_dir, *job); !saved) {
    node->publish_log("Could not save the transfer for resuming: " + saved.error().full_text());
  }
  spawn_outgoing_job(node, std::move(*job), TransferState::Queued);
  note_sent_to(*node, r.peer);
  co_return Reply::Transfer{std::move(tid)};
}

Answer arm(NodeRef node, Request::CancelTransfer r) {
  // The answer is Ok whatever happens here, so it does not tell the front end whether the id was
  // known.
  discard_partial_transfer(*node, r.tid);
  co_return Reply::Ok{};
}

Answer arm(NodeRef node, Request::RespondOffer r) {
  respond_offer(*node, r.tid, r.accept);
  co_return Reply::Ok{};
}

Answer arm(NodeRef node, Request::MarkRead r) {
  mark_read(node, r.conv);
  co_return Reply::Ok{};
}

Answer arm(NodeRef node, Request::UpdateConfig r) {
  Result<bool, ErrorList> applied = apply_settings_change(node, std::move(r.patch));
  // A change can be refused for several reasons at once; they are joined because an answer carries
  // a single error.
  if (!applied) co_return Error(join_error_list(applied.error()));
  co_return Reply::Config{*applied};
}

Answer arm(NodeRef node, Request::AddPeer r) {
  Result<bool, ErrorList> added = add_manual_peer(node, r.spec);
  if (!added) co_return Error(join_error_list(added.error()));
  co_return Reply::Ok{};
}

Answer arm(NodeRef node, Request::AddFromLink r) {
  WF_CO_TRY_ASSIGN(LinkTarget target, parse_pairing_link(r.link));

  // Stays the answer only when the link lists no hosts. Otherwise each failed dial overwrites it,
  // so with three dead addresses the user sees the error of the third.
  Error last_error("the link has no addresses");
  std::optional<asio::ip::tcp::endpoint> reached;
  // Hosts are dialled one after another in the link's order, and the first success ends the loop,
  // so later ones are not tried.
  for (const asio::ip::address& host : target.hosts) {
    const asio::ip::tcp::endpoint address(host, target.port);
    Status dialled = co_await connect_peer(address, node, target.id);
    if (dialled) {
      reached = address;
      break;
    }
    last_error = Error(dialled.error().full_text());
  }
  if (!reached) co_return last_error;

  // The dialer of manual addresses reconnects there later. An IPv6 text is
  // refused as a manual address; the device is added all the same.
  const std::string manual = reached->address().to_string() + ":" + std::to_string(target.port);
  (void)add_manual_peer(node, manual);

  // The list is built afresh after the dial, because the reply needs the device as it stands now;
  // an entry missing by then is reported as an error.
  std::optional<PeerInfo> peer = find_peer(build_peer_list(*node), target.id);
  if (!peer) co_return Error("connected, but lost it");
  co_return Reply::Peer{std::move(*peer)};
}

Answer arm(NodeRef node, Request::ConnectLink) { co_return Reply::Link{pairing_link(*node)}; }

Answer arm(NodeRef node, Request::UpdatePeer r) {
  Result<PeerInfo> updated = update_device_settings(node, r.id, r.patch);
  if (!updated) co_return std::move(updated).error();
  co_return Reply::Peer{std::move(*updated)};
}

// Forgetting deletes conversation files: done on the blocking pool.
Answer arm(NodeRef node, Request::ForgetPeer r) {
  Status removed = co_await run_blocking([&node, &r] { return remove_device(node, r.id); });
  if (!removed) co_return std::move(removed).error();
  co_return Reply::Ok{};
}

Answer arm(NodeRef node, Request::ForgetUnusedPeers r) {
  const std::size_t count = co_await run_blocking([&node, &r] {
    // Both branches give a number: a dry run counts the unused devices and removes nothing, the
    // other call does the forgetting.
    return r.dry_run ? unused_devices(node).size() : forget_unused_devices(node);
  });
  co_return Reply::Count{count};
}

Answer arm(NodeRef node, Request::WebReceiveStart) {
  Result<WebReceiveState> state = start_web_receive(node);
  if (!state) co_return std::move(state).error();
  co_return Reply::WebReceive{std::move(*state)};
}

Answer arm(NodeRef node, Request::WebReceiveStop r) {
  stop_web_receive(node, r.cancel_uploads);
  co_return Reply::Ok{};
}

Answer arm(NodeRef node, Request::WebReceiveStatus) {
  co_return Reply::WebReceive{web_receive_state(node)};
}

Answer arm(NodeRef node, Request::TransferStatus r) {
  // For a sent transfer the book can still answer after the row is gone, from the outcome it kept.
  co_return Reply::TransferStatus{node->transfers.transfer_status(r.tid, r.dir)};
}

// This arm uses neither argument but must exist, because std::visit needs a matching overload for
// every alternative.
Answer arm(NodeRef, Request::SetFocus) { co_return Reply::Ok{}; }

Answer arm(NodeRef, Request::OpenWindow) { co_return Reply::Ok{}; }

Answer arm(NodeRef, Request::CheckForUpdate) { co_return Error(std::string(kUpdatesNeedService)); }

Answer arm(NodeRef, Request::InstallUpdate) { co_return Error(std::string(kUpdatesNeedService)); }

Answer arm(NodeRef, Request::Quit) { co_return Reply::Ok{}; }

}  // namespace

// The request is a by-value parameter, so it outlives the visit; the chosen arm then moves its
// kind out, which leaves the request spent. All arms return the same awaitable type, as std::visit
// requires of its visitor.
asio::awaitable<Result<Reply>> handle_request(std::shared_ptr<Node> node, Request request) {
  co_return co_await std::visit([&node](auto& kind) { return arm(node, std::move(kind)); },
                                request.kind);
}

}  // namespace wf
