#include "ipc/event.h"

#include "ipc/record_codecs.h"
#include "json/fields.h"

namespace wf {

namespace {

constexpr json::TaggedSpec kEventSpec = {"internally tagged enum Event", "type", kEventTags};

}  // namespace

// The kinds of event, each after its tag.

template <>
struct json::Fields<Event::Peers> {
  static constexpr std::string_view kExpecting = "struct variant Event::Peers";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("peers", r.peers, record_codecs::kPeerInfo);
  }
};

template <>
struct json::Fields<Event::Entry> {
  static constexpr std::string_view kExpecting = "struct variant Event::Entry";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("entry", r.entry, record_codecs::kChatEntry);
  }
};

template <>
struct json::Fields<Event::Delivered> {
  static constexpr std::string_view kExpecting = "struct variant Event::Delivered";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("conv", r.conv);
    f("mid", r.mid);
  }
};

template <>
struct json::Fields<Event::Transfer> {
  static constexpr std::string_view kExpecting = "struct variant Event::Transfer";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("transfer", r.transfer, record_codecs::kTransferSnapshot);
  }
};

template <>
struct json::Fields<Event::Offer> {
  static constexpr std::string_view kExpecting = "struct variant Event::Offer";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("offer", r.offer, record_codecs::kPendingOffer);
  }
};

template <>
struct json::Fields<Event::OfferClosed> {
  static constexpr std::string_view kExpecting = "struct variant Event::OfferClosed";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("tid", r.tid);
  }
};

template <>
struct json::Fields<Event::Config> {
  static constexpr std::string_view kExpecting = "struct variant Event::Config";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("config", r.config, record_codecs::kConfig);
  }
};

template <>
struct json::Fields<Event::Log> {
  static constexpr std::string_view kExpecting = "struct variant Event::Log";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("message", r.message);
  }
};

template <>
struct json::Fields<Event::WebReceive> {
  static constexpr std::string_view kExpecting = "struct variant Event::WebReceive";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("state", r.state, record_codecs::kWebReceiveState);
  }
};

Result<std::size_t> event_tag_from_key(std::string_view key) {
  return json::variant_from_name(key, kEventTags);
}

Result<std::size_t> event_tag_from_content(const json::Value& v) {
  return json::read_variant_tag(v, kEventTags);
}

Result<Event> event_from_content(const json::Value& v) {
  return json::read_tagged_as<Event, Event::Kind>(v, kEventSpec);
}

void write_event(json::Writer& w, const Event& e) {
  json::write_tagged(w, "type", event_tag(e), e.kind);
}

}  // namespace wf
