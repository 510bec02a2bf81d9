#include "ipc/event.h"

#include "json/record.h"
#include "json/tagged.h"

namespace wf {

namespace {

using json::FieldSpec;
using json::RecordSpec;
using json::Value;

constexpr json::TaggedSpec kEventSpec = {"internally tagged enum Event", "type", kEventTags};

constexpr FieldSpec kPeersFields[] = {{"peers"}};
constexpr FieldSpec kEntryFields[] = {{"entry"}};
constexpr FieldSpec kDeliveredFields[] = {{"conv"}, {"mid"}};
constexpr FieldSpec kTransferFields[] = {{"transfer"}};
constexpr FieldSpec kOfferFields[] = {{"offer"}};
constexpr FieldSpec kTidFields[] = {{"tid"}};
constexpr FieldSpec kConfigFields[] = {{"config"}};
constexpr FieldSpec kMessageFields[] = {{"message"}};
constexpr FieldSpec kStateFields[] = {{"state"}};

template <class K, class F>
Result<Event> read_kind(const json::TaggedContent& c, std::string_view expecting,
                        std::span<const FieldSpec> fields, F&& read) {
  return json::read_variant<Event, K>(c, RecordSpec{expecting, fields}, std::forward<F>(read));
}

void write_fields(json::Writer& w, const Event::Peers& k) {
  w.key("peers");
  json::write_array(w, k.peers, write_peer_info);
}
void write_fields(json::Writer& w, const Event::Entry& k) {
  w.key("entry");
  write_chat_entry(w, k.entry, EntryForm::Message);
}
void write_fields(json::Writer& w, const Event::Delivered& k) {
  w.field("conv", k.conv);
  w.field("mid", k.mid);
}
void write_fields(json::Writer& w, const Event::Transfer& k) {
  w.key("transfer");
  write_transfer_snapshot(w, k.transfer);
}
void write_fields(json::Writer& w, const Event::Offer& k) {
  w.key("offer");
  write_pending_offer(w, k.offer);
}
void write_fields(json::Writer& w, const Event::OfferClosed& k) { w.field("tid", k.tid); }
void write_fields(json::Writer& w, const Event::Config& k) {
  w.key("config");
  write_config(w, k.config);
}
void write_fields(json::Writer& w, const Event::Log& k) { w.field("message", k.message); }
void write_fields(json::Writer& w, const Event::WebReceive& k) {
  w.key("state");
  write_web_receive_state(w, k.state);
}

}  // namespace

Result<std::size_t> event_tag_from_key(std::string_view key) {
  return json::variant_from_name(key, kEventTags);
}

Result<std::size_t> event_tag_from_content(const json::Value& v) {
  return json::read_variant_tag(v, kEventTags);
}

Result<Event> event_from_content(const json::Value& v) {
  using E = Event;
  WF_TRY_ASSIGN(json::TaggedContent c, json::read_tagged(v, kEventSpec));
  switch (c.tag()) {
    case 0:
      return read_kind<E::Peers>(c, "struct variant Event::Peers", kPeersFields,
                                 [](E::Peers& k, std::size_t, const Value& f) {
                                   return json::assign(peer_infos_from_content(f), k.peers);
                                 });
    case 1:
      return read_kind<E::Entry>(c, "struct variant Event::Entry", kEntryFields,
                                 [](E::Entry& k, std::size_t, const Value& f) {
                                   return json::assign(read_chat_entry(f), k.entry);
                                 });
    case 2:
      return read_kind<E::Delivered>(c, "struct variant Event::Delivered", kDeliveredFields,
                                     [](E::Delivered& k, std::size_t i, const Value& f) {
                                       return json::assign(json::read_string(f),
                                                           i == 0 ? k.conv : k.mid);
                                     });
    case 3:
      return read_kind<E::Transfer>(c, "struct variant Event::Transfer", kTransferFields,
                                    [](E::Transfer& k, std::size_t, const Value& f) {
                                      return json::assign(transfer_snapshot_from_content(f),
                                                          k.transfer);
                                    });
    case 4:
      return read_kind<E::Offer>(c, "struct variant Event::Offer", kOfferFields,
                                 [](E::Offer& k, std::size_t, const Value& f) {
                                   return json::assign(pending_offer_from_content(f), k.offer);
                                 });
    case 5:
      return read_kind<E::OfferClosed>(c, "struct variant Event::OfferClosed", kTidFields,
                                       [](E::OfferClosed& k, std::size_t, const Value& f) {
                                         return json::assign(json::read_string(f), k.tid);
                                       });
    case 6:
      return read_kind<E::Config>(c, "struct variant Event::Config", kConfigFields,
                                  [](E::Config& k, std::size_t, const Value& f) {
                                    return json::assign(config_from_json(f), k.config);
                                  });
    case 7:
      return read_kind<E::Log>(c, "struct variant Event::Log", kMessageFields,
                               [](E::Log& k, std::size_t, const Value& f) {
                                 return json::assign(json::read_string(f), k.message);
                               });
    default:
      return read_kind<E::WebReceive>(c, "struct variant Event::WebReceive", kStateFields,
                                      [](E::WebReceive& k, std::size_t, const Value& f) {
                                        return json::assign(web_receive_state_from_content(f),
                                                            k.state);
                                      });
  }
}

void write_event(json::Writer& w, const Event& e) {
  w.begin_object();
  w.field("type", event_tag(e));
  std::visit([&](const auto& kind) { write_fields(w, kind); }, e.kind);
  w.end_object();
}

}  // namespace wf
