/*
 * Lists the known devices and removes unused ones. Both commands open a backend connection, make
 * their request and shut the backend down before they return; a failed connection ends them before
 * there is anything to shut down.
 */
#include "cli/peers_command.h"

#include "cli/actions.h"
#include "cli/backend.h"
#include "cli/command.h"
#include "cli/device_lookup.h"
#include "cli/output.h"
#include "cli/terminal_text.h"
#include "store/ids_and_text.h"

namespace wf {

namespace {

constexpr std::string_view kNoDevices =
    "No devices found yet. Is the other device on the same network, with Wobblefern open?\n";

std::string_view marker(const PeerInfo& peer) {
  // Blocked is tested first, so a blocked device shows that marker whether or not it is online.
  if (peer.blocked) return "\u2298";
  return peer.online ? "\u25CF" : "\u25CB";
}

std::string removed_text(std::uint64_t count) {
  if (count == 1) return "Removed 1 unused device.\n";
  return "Removed " + std::to_string(count) + " unused devices.\n";
}

}  // namespace

std::string peer_line(const PeerInfo& peer) {
  std::string label = terminal_safe(peer_label(peer));
  // The pin joins the label before padding and uses two of its 24 characters: a pinned label of 22
  // just fits, while one of 23 pushes the later columns right by one.
  if (peer.pinned) label += " \U0001F4CC";
  const std::string system = peer.kind == DeviceKind::Phone ? "phone" : terminal_safe(peer.os);
  return std::string(marker(peer)) + " " + pad_right(label, 24) + " " +
         pad_right(terminal_safe(peer.tech), 20) + " " + pad_right(system, 8) + " " +
         pad_right(terminal_safe(peer.host), 15) + " " + format_fingerprint(peer.id) + "\n";
}

asio::awaitable<Result<int>> run_peers() {
  WF_CO_TRY_ASSIGN(BackendConnection open, co_await connect_backend(true));
  co_await wait_for_discovery(open.backend);
  const std::vector<PeerInfo> peers = co_await fetch_peers(open.backend);
  std::string text = peers.empty() ? std::string(kNoDevices) : std::string();
  for (const PeerInfo& peer : peers) text += peer_line(peer);
  print_out(text);
  co_await shutdown_backend(open.backend);
  co_return kExitSuccess;
}

asio::awaitable<Result<int>> run_remove_unused() {
  WF_CO_TRY_ASSIGN(BackendConnection open, co_await connect_backend(true));
  Request forget = Request::ForgetUnusedPeers{false};
  Result<Reply> reply = co_await backend_request(open.backend, std::move(forget));
  // The shutdown comes before the reply is examined, so a failed request closes the backend too.
  co_await shutdown_backend(open.backend);
  if (!reply) co_return std::move(reply).error();
  if (const auto* count = std::get_if<Reply::Count>(&reply->kind)) {
    print_out(removed_text(count->count));
  }
  co_return kExitSuccess;
}

}  // namespace wf
