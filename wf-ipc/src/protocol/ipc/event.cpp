/*
 * Converts events to and from their tagged JSON form. Each kind has a field table that pairs its
 * JSON keys with its members, and nested records name a codec from record_codecs. Reading and
 * writing share these tables and kEventTags, so a key or tag changed here changes in both
 * directions.
 */
#include "ipc/event.h"

#include "ipc/record_codecs.h"
#include "json/fields.h"

namespace wf {

namespace {

// Tags are matched to kinds by position, so kEventTags must keep the order of Event::Kind; the
// static_assert in the header checks only the count.
constexpr json::TaggedSpec kEventSpec = {"internally tagged enum Event", "type", kEventTags};

// A Delivered event, for example, has index 2 and so gets "delivered".
std::string_view event_tag(const Event& e) { return kEventTags[e.kind.index()]; }

}  // namespace

// The kinds of event, each after its tag.

template <>
inline constexpr auto json::fields<Event::Peers> = json::Record{
    "struct variant Event::Peers", field("peers", &Event::Peers::peers, record_codecs::kPeerInfo)};

template <>
inline constexpr auto json::fields<Event::Entry> = json::Record{
    "struct variant Event::Entry", field("entry", &Event::Entry::entry, record_codecs::kChatEntry)};

// The order matters for the array form, ["delivered", conv, mid]: both are strings, so swapped
// fields would still compile.
template <>
inline constexpr auto json::fields<Event::Delivered> = json::Record{
    "struct variant Event::Delivered",
    field("conv", &Event::Delivered::conv),
    field("mid", &Event::Delivered::mid),
};

template <>
inline constexpr auto json::fields<Event::Transfer> =
    json::Record{"struct variant Event::Transfer",
                 field("transfer", &Event::Transfer::transfer, record_codecs::kTransferSnapshot)};

template <>
inline constexpr auto json::fields<Event::Offer> =
    json::Record{"struct variant Event::Offer",
                 field("offer", &Event::Offer::offer, record_codecs::kPendingOffer)};

template <>
inline constexpr auto json::fields<Event::OfferClosed> =
    json::Record{"struct variant Event::OfferClosed", field("tid", &Event::OfferClosed::tid)};

template <>
inline constexpr auto json::fields<Event::Config> =
    json::Record{"struct variant Event::Config",
                 field("config", &Event::Config::config, record_codecs::kConfig)};

template <>
inline constexpr auto json::fields<Event::Log> =
    json::Record{"struct variant Event::Log", field("message", &Event::Log::message)};

template <>
inline constexpr auto json::fields<Event::WebReceive> =
    json::Record{"struct variant Event::WebReceive",
                 field("state", &Event::WebReceive::state, record_codecs::kWebReceiveState)};

Result<Event> event_from_content(const json::Value& v) {
  return json::read_tagged_as<Event, Event::Kind>(v, kEventSpec);
}

// Tag and members both come from e.kind, so they cannot disagree.
void write_event(json::Writer& w, const Event& e) {
  json::write_tagged(w, "type", event_tag(e), e.kind);
}

}  // namespace wf
