// The user's choices for one saved device, and read marks.
#include "node/device_settings.h"

#include "node/devices.h"
#include "node/incoming_offers.h"
#include "node/scheduler.h"
#include "node/session.h"
#include "store/ids_and_text.h"
#include "util/utf8.h"

namespace wf {

namespace {

enum class Applied { UnknownDevice, Changed, JustBlocked };

}  // namespace

Result<PeerInfo> update_device_settings(const std::shared_ptr<Node>& node, const std::string& id,
                                        const PeerPatch& patch) {
  std::optional<std::string> alias;
  if (patch.alias) {
    alias = std::string(trim_unicode_white_space(*patch.alias));
    if (count_characters(*alias) > kMaxNameChars) {
      return Error("The name is too long (max 48 characters).");
    }
  }

  const Applied applied = node->state.with([&](Settings& s) {
    auto it = s.state.peers_seen.find(id);
    if (it == s.state.peers_seen.end()) return Applied::UnknownDevice;
    SeenPeer& peer = it->second;
    const bool was_blocked = peer.blocked;
    // An alias that only repeats the device's own name is no alias: the
    // device keeps showing whatever name it announces next.
    if (alias) peer.alias = *alias == peer.name ? std::string() : std::move(*alias);
    if (patch.pinned) peer.pinned = *patch.pinned;
    if (patch.blocked) peer.blocked = *patch.blocked;
    if (patch.files) peer.files = *patch.files;
    return peer.blocked && !was_blocked ? Applied::JustBlocked : Applied::Changed;
  });
  if (applied == Applied::UnknownDevice) return Error("unknown device");

  // A device blocked just now loses its session at once; the peer hears
  // "bye" after whatever was already queued for it.
  // Its offers waiting for an answer are declined and its transfers stop.
  if (applied == Applied::JustBlocked) {
    drop_session(*node, id, Farewell::Bye);
    decline_offers_of(*node, id);
    // Tokens only: an interrupted transfer keeps its partial files.
    (void)node->transfers.cancel_rows_of(id);
  }

  node->schedule_state_save();
  std::vector<PeerInfo> list = build_peer_list(*node);
  std::optional<PeerInfo> record = find_peer(list, id);
  node->publish(Event::Peers{std::move(list)});

  if (patch.blocked == false) start_connect(node, id);
  // Listed no more: this node's own id, or forgotten meanwhile by another
  // task. The changes above stay.
  if (!record) return Error("unknown device");
  return std::move(*record);
}

void mark_read(const std::shared_ptr<Node>& node, const std::string& conv) {
  node->state.with([&](Settings& s) { s.state.last_read[conv] = now_millis(); });
  node->schedule_state_save();
}

}  // namespace wf
