#include "ipc/pending_offer.h"

#include "json/fields.h"

namespace wf {

template <>
struct json::Fields<PendingOffer> {
  static constexpr std::string_view kExpecting = "struct PendingOffer";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("tid", r.tid);
    f("peer_id", r.peer_id);
    f("peer_name", r.peer_name);
    f("label", r.label);
    f("total_bytes", r.total_bytes);
    f("file_count", r.file_count);
  }
};

std::optional<std::size_t> pending_offer_field_from_key(std::string_view key) {
  return json::field_index(json::record_spec<PendingOffer>(), key);
}

Result<PendingOffer> pending_offer_from_content(const json::Value& v) {
  return json::read_as<PendingOffer>(v);
}

Result<std::vector<PendingOffer>> pending_offers_from_content(const json::Value& v) {
  return json::read_as<std::vector<PendingOffer>>(v);
}

void write_pending_offer(json::Writer& w, const PendingOffer& o) { json::write_as(w, o); }

}  // namespace wf
