// Forgetting saved devices: one offline, unblocked device with everything
// the node keeps about it, and the devices nobody ever used.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "node/device_settings.h"
#include "node/devices.h"
#include "node/session.h"
#include "node/transfer_cancel.h"
#include "store/chat_reader.h"

namespace wf {

// Refuses a device that has a session, is not in peers_seen or is blocked, and changes nothing in
// those cases. Otherwise the saved entry goes first, then the transfers, the device table's record
// and the chat history. The save and the new peer list come last, so both show the device already
// gone.
Status remove_device(const std::shared_ptr<Node>& node, const std::string& id) {
  if (has_session(*node, id)) {
    return Error(device_display_name(*node, id) +
                 " is online; only offline devices can be removed.");
  }

  // The blocked check and the erase share one state call, so the device cannot become blocked
  // between them. An empty result means the entry was erased.
  std::optional<Error> refused = node->state.with([&](Settings& s) -> std::optional<Error> {
    auto it = s.state.peers_seen.find(id);
    if (it == s.state.peers_seen.end()) return Error("unknown device");
    const SeenPeer& peer = it->second;
    if (peer.blocked) {
      return Error((peer.alias.empty() ? peer.name : peer.alias) +
                   " is blocked; unblock it first.");
    }
    s.state.peers_seen.erase(it);
    s.state.last_read.erase(id);
    return std::nullopt;
  });
  if (refused) return std::move(*refused);

  discard_transfers_of(*node, id);
  node->devices.forget(id);

  // A failed deletion is only logged: the device has already left the saved state, so the removal
  // still counts as a success.
  if (Status deleted = node->chats.delete_conversation(id); !deleted) {
    node->publish_log("Could not delete the chat history: " + deleted.error().full_text());
  }
  node->schedule_state_save();
  node->publish(Event::Peers{build_peer_list(*node)});
  return Status();
}

std::vector<std::string> unused_devices(const std::shared_ptr<Node>& node) {
  const std::set<std::string> online = node->devices.ids_with_session();
  // A device with a listed transfer is in use, whatever its history says.
  const std::set<std::string> transferring = node->transfers.peers_with_rows();
  // The cheap tests run on the state alone; the chat store is read afterwards, outside the state
  // call, for the ids that are left.
  std::vector<std::string> candidates = node->state.with([&](const Settings& s) {
    std::vector<std::string> ids;
    for (const auto& [id, peer] : s.state.peers_seen) {
      if (online.count(id) != 0 || transferring.count(id) != 0 || set_by_user(peer) ||
          peer.blocked) {
        continue;
      }
      ids.push_back(id);
    }
    return ids;
  });

  const std::set<std::string> senders = senders_to_everyone(node->chats);
  std::vector<std::string> unused;
  for (std::string& id : candidates) {
    if (senders.count(id) != 0) continue;
    // One entry is enough to prove a conversation, so no more than one is asked for.
    if (!load_conversation(node->chats, id, 1).empty()) continue;
    unused.push_back(std::move(id));
  }
  return unused;
}

void forget_oldest_unchosen_devices(Node& node) {
  struct Unchosen {
    std::int64_t last_seen;
    std::string id;
  };
  const std::set<std::string> online = node.devices.ids_with_session();
  std::vector<Unchosen> unchosen = node.state.with([&](const Settings& s) {
    std::vector<Unchosen> found;
    for (const auto& [id, peer] : s.state.peers_seen) {
      if (online.count(id) != 0 || set_by_user(peer) || peer.blocked) {
        continue;
      }
      found.push_back({peer.last_seen, id});
    }
    return found;
  });
  // The slack keeps a trim from running for each new device. With a bound of 10 and a slack of 5,
  // 15 devices return here, while 16 go on to be cut towards 10.
  if (unchosen.size() <= kMaxUnchosenDevices + kUnchosenDevicesSlack) return;

  // A device with a conversation was chosen by someone: it stays.
  const std::set<std::string> senders = senders_to_everyone(node.chats);
  // The conversation file's existence is enough here; its contents are not read.
  std::erase_if(unchosen, [&](const Unchosen& u) {
    struct stat st {};
    return senders.count(u.id) != 0 || ::stat(node.chats.conversation_file(u.id).c_str(), &st) == 0;
  });
  if (unchosen.size() <= kMaxUnchosenDevices) return;
  std::sort(unchosen.begin(), unchosen.end(),
            [](const Unchosen& a, const Unchosen& b) { return a.last_seen < b.last_seen; });
  // The return above keeps this subtraction above zero. With 13 left and a bound of 10, the first
  // 3 in last_seen order stay in the list and are forgotten.
  unchosen.resize(unchosen.size() - kMaxUnchosenDevices);  // the oldest, to forget

  node.state.with([&](Settings& s) {
    for (const Unchosen& u : unchosen) s.state.peers_seen.erase(u.id);
  });
  for (const Unchosen& u : unchosen) node.devices.forget(u.id);
  node.schedule_state_save();
  // The node must be owned by a shared_ptr, or shared_from_this throws.
  schedule_peers_publish(node.shared_from_this());
}

std::size_t forget_unused_devices(const std::shared_ptr<Node>& node) {
  std::size_t forgotten = 0;
  for (const std::string& id : unused_devices(node)) {
    // remove_device checks again, so a device that came online or was blocked since the list was
    // made is kept and not counted.
    if (remove_device(node, id)) ++forgotten;
  }
  return forgotten;
}

}  // namespace wf
