/*
 * Reads and writes a waiting offer through one table of its fields.
 */
#include "ipc/pending_offer.h"

#include "json/fields.h"

namespace wf {

// No field is marked as defaulted, so each must be present; their order is that of the array
// form's six values.
template <>
inline constexpr auto json::fields<PendingOffer> = json::Record{
    "struct PendingOffer",
    field("tid", &PendingOffer::tid),
    field("peer_id", &PendingOffer::peer_id),
    field("peer_name", &PendingOffer::peer_name),
    field("label", &PendingOffer::label),
    field("total_bytes", &PendingOffer::total_bytes),
    field("file_count", &PendingOffer::file_count),
};

Result<PendingOffer> pending_offer_from_content(const json::Value& v) {
  return json::read_as<PendingOffer>(v);
}

void write_pending_offer(json::Writer& w, const PendingOffer& o) { json::write_as(w, o); }

}  // namespace wf
