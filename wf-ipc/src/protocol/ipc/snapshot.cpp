/*
 * Maps a Snapshot to and from JSON through one field table that the reader and the writer share,
 * so a key changed there changes in both directions.
 */
#include "ipc/snapshot.h"

#include "ipc/record_codecs.h"
#include "json/fields.h"

namespace wf {

// Order counts in the array form: update stands last, so an array of nine values can leave it out
// and get the default status.
template <>
inline constexpr auto json::fields<Snapshot> = json::Record{
    "struct Snapshot",
    field("device_id", &Snapshot::device_id),
    field("fingerprint", &Snapshot::fingerprint),
    field("version", &Snapshot::version),
    field("tcp_port", &Snapshot::tcp_port),
    field("config", &Snapshot::config, record_codecs::kConfig),
    field("peers", &Snapshot::peers, record_codecs::kPeerInfo),
    field("transfers", &Snapshot::transfers, record_codecs::kTransferSnapshot),
    field("offers", &Snapshot::offers, record_codecs::kPendingOffer),
    field("unread", &Snapshot::unread),
    field("update", &Snapshot::update, record_codecs::kUpdateStatus, Presence::Defaulted),
};

Result<Snapshot> snapshot_from_content(const json::Value& v) { return json::read_as<Snapshot>(v); }

void write_snapshot(json::Writer& w, const Snapshot& s) { json::write_as(w, s); }

}  // namespace wf
