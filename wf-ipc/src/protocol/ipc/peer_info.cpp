/*
 * Describes the fields of a device row once, in a table that both the reader and the writer work
 * from, so the two cannot drift apart in keys or order.
 */
#include "ipc/peer_info.h"

#include "json/fields.h"

namespace wf {

// The order here is also that of the array form: the fields up to last_seen make 11 values, and
// the three defaulted ones after it bring the most to 14.
template <>
inline constexpr auto json::fields<PeerInfo> = json::Record{
    "struct PeerInfo",
    field("id", &PeerInfo::id),
    field("name", &PeerInfo::name),
    field("device_name", &PeerInfo::device_name, Presence::Defaulted),
    field("tech", &PeerInfo::tech),
    field("os", &PeerInfo::os),
    field("kind", &PeerInfo::kind, kDeviceKindNames),
    field("ver", &PeerInfo::ver),
    field("host", &PeerInfo::host),
    field("port", &PeerInfo::port),
    field("online", &PeerInfo::online),
    field("last_seen", &PeerInfo::last_seen),
    field("pinned", &PeerInfo::pinned, Presence::Defaulted),
    field("blocked", &PeerInfo::blocked, Presence::Defaulted),
    field("files", &PeerInfo::files, kFilePolicyNames, Presence::Defaulted),
};

Result<PeerInfo> peer_info_from_content(const json::Value& v) { return json::read_as<PeerInfo>(v); }

void write_peer_info(json::Writer& w, const PeerInfo& p) { json::write_as(w, p); }

}  // namespace wf
