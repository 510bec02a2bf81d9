// The codecs (json/fields.h) of the service records that other records and
// messages carry as fields: each the public reader and writer of its
// record, which describes its own fields in its .cpp file.
#pragma once

#include "ipc/peer_info.h"
#include "ipc/pending_offer.h"
#include "ipc/snapshot.h"
#include "ipc/transfer_snapshot.h"
#include "ipc/update_status.h"
#include "ipc/web_receive.h"
#include "json/fields.h"
#include "store/chat_entry.h"
#include "store/config.h"

namespace wf::record_codecs {

inline constexpr auto kPeerInfo = json::codec(&peer_info_from_content, &write_peer_info);
inline constexpr auto kPendingOffer =
    json::codec(&pending_offer_from_content, &write_pending_offer);
inline constexpr auto kSnapshot = json::codec(&snapshot_from_content, &write_snapshot);
inline constexpr auto kTransferSnapshot =
    json::codec(&transfer_snapshot_from_content, &write_transfer_snapshot);
inline constexpr auto kUpdateStatus =
    json::codec(&update_status_from_content, &write_update_status);
inline constexpr auto kWebReceiveState =
    json::codec(&web_receive_state_from_content, &write_web_receive_state);

// The settings as messages carry them (an enumeration's one-member object
// may hold null or an empty object).
inline constexpr auto kConfig =
    json::codec([](const json::Value& v) { return config_from_json(v); }, &write_config);

// Entries with every key, null for an absent text or file.
inline constexpr auto kChatEntry = json::codec(
    &read_chat_entry,
    [](json::Writer& w, const ChatEntry& e) { write_chat_entry(w, e, EntryForm::Message); });

}  // namespace wf::record_codecs
