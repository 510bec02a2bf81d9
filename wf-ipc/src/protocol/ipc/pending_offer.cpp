#include "ipc/pending_offer.h"

#include "json/record.h"

namespace wf {

namespace {

constexpr json::FieldSpec kPendingOfferFields[] = {
    {"tid"}, {"peer_id"}, {"peer_name"}, {"label"}, {"total_bytes"}, {"file_count"},
};
constexpr json::RecordSpec kPendingOfferSpec = {"struct PendingOffer", kPendingOfferFields};

}  // namespace

std::optional<std::size_t> pending_offer_field_from_key(std::string_view key) {
  return json::field_index(kPendingOfferSpec, key);
}

Result<PendingOffer> pending_offer_from_content(const json::Value& v) {
  PendingOffer o;
  WF_TRY(json::read_record(v, kPendingOfferSpec, [&](std::size_t i, const json::Value& f) -> Status {
    switch (i) {
      case 0: return json::assign(json::read_string(f), o.tid);
      case 1: return json::assign(json::read_string(f), o.peer_id);
      case 2: return json::assign(json::read_string(f), o.peer_name);
      case 3: return json::assign(json::read_string(f), o.label);
      case 4: return json::assign(json::read_u64(f), o.total_bytes);
      default: return json::assign(json::read_u32(f), o.file_count);
    }
  }));
  return o;
}

Result<std::vector<PendingOffer>> pending_offers_from_content(const json::Value& v) {
  return json::read_list<PendingOffer>(v, pending_offer_from_content);
}

void write_pending_offer(json::Writer& w, const PendingOffer& o) {
  w.begin_object();
  w.field("tid", o.tid);
  w.field("peer_id", o.peer_id);
  w.field("peer_name", o.peer_name);
  w.field("label", o.label);
  w.field_u64("total_bytes", o.total_bytes);
  w.field_u64("file_count", o.file_count);
  w.end_object();
}

}  // namespace wf
