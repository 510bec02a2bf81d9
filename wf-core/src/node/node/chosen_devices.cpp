/*
 * Answers whether the user chose a device, asking the cheaper sources first: saved settings,
 * listed transfers, notes in memory, and last the recent history, read on the blocking pool. What
 * the history showed goes back into SentToNotes, so the next question stops there. A "yes" stays
 * in the notes, while a "no" is kept for a bounded number of devices.
 */
#include "node/chosen_devices.h"

#include "async/blocking_pool.h"
#include "node/node.h"
#include "store/chat_reader.h"

namespace wf {

namespace {

// What the saved record says: chosen, not chosen (blocked), or nothing
// either way.
std::optional<bool> chosen_by_settings(Node& node, const std::string& device) {
  return node.state.with([&](const Settings& s) -> std::optional<bool> {
    auto it = s.state.peers_seen.find(device);
    if (it == s.state.peers_seen.end()) return std::nullopt;
    const SeenPeer& peer = it->second;
    // Tested first, so a blocked device with an alias or a pin still counts as not chosen.
    if (peer.blocked) return false;
    if (set_by_user(peer)) return true;
    return std::nullopt;
  });
}

}  // namespace

void SentToNotes::note(const std::string& device) {
  std::lock_guard lock(mu_);
  sent_.insert(device);
}

std::optional<bool> SentToNotes::known(const std::string& device) const {
  std::lock_guard lock(mu_);
  if (sent_.contains(device)) return true;
  if (unsent_.contains(device)) return false;
  return std::nullopt;
}

void SentToNotes::looked(const std::string& device, bool sent) {
  std::lock_guard lock(mu_);
  if (sent) {
    sent_.insert(device);
    return;
  }
  // A note() made while the history was being read wins over its "no", and a device already in
  // unsent_ is not queued twice.
  if (sent_.contains(device) || !unsent_.insert(device).second) return;
  unsent_order_.push_back(device);
  if (unsent_order_.size() > kRememberedUnsent) {
    unsent_.erase(unsent_order_.front());
    unsent_order_.pop_front();
  }
}

void note_sent_to(Node& node, const std::string& device) { node.sent_to.note(device); }

asio::awaitable<bool> chosen_by_user(std::shared_ptr<Node> node, std::string device) {
  if (std::optional<bool> set = chosen_by_settings(*node, device)) co_return *set;
  if (node->transfers.sends_to(device)) co_return true;
  if (std::optional<bool> known = node->sent_to.known(device)) co_return *known;
  const bool sent =
      co_await run_blocking([&] { return sent_in_recent_history(node->chats, device); });
  node->sent_to.looked(device, sent);
  co_return sent;
}

}  // namespace wf
