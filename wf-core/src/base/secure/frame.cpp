#include "secure/frame.h"

#include <utility>

#include "json/fields.h"
#include "json/reader.h"

namespace wf {

// The frames' records and the fields of every kind of frame.
template <>
inline constexpr auto json::fields<Hello> = json::Record{
    "struct Hello",
    field("proto", &Hello::proto),
    field("kind", &Hello::kind, kConnectionKindNames),
    field("name", &Hello::name),
    field("tech", &Hello::tech),
    field("os", &Hello::os),
    field("dev", &Hello::dev, kDeviceKindNames),
    field("ver", &Hello::ver),
    field("port", &Hello::port),
};

template <>
inline constexpr auto json::fields<OfferTop> = json::Record{
    "struct OfferTop",
    field("name", &OfferTop::name),
    field("dir", &OfferTop::dir),
};

template <>
inline constexpr auto json::fields<OfferFile> = json::Record{
    "struct OfferFile",
    field("rel", &OfferFile::rel),
    field("size", &OfferFile::size),
};

template <>
inline constexpr auto json::fields<ResumePoint> = json::Record{
    "struct ResumePoint",
    field("idx", &ResumePoint::idx),
    field("offset", &ResumePoint::offset),
};

template <>
inline constexpr auto json::fields<Offer> = json::Record{
    "struct Offer",
    field("tid", &Offer::tid),
    field("tops", &Offer::tops),
    field("files", &Offer::files),
    field("dirs", &Offer::dirs),
    field("total", &Offer::total),
};

// The variants that carry a record put its fields directly in the frame.
template <>
inline constexpr auto json::fields<frame::Hello> = json::fields_of(&frame::Hello::hello);

template <>
inline constexpr auto json::fields<frame::Welcome> = json::fields_of(&frame::Welcome::hello);

template <>
inline constexpr auto json::fields<frame::Offer> = json::fields_of(&frame::Offer::offer);

template <>
inline constexpr auto json::fields<frame::Info> = json::Record{
    "struct variant Frame::Info",
    field("name", &frame::Info::name),
    field("tech", &frame::Info::tech),
};

template <>
inline constexpr auto json::fields<frame::Msg> = json::Record{
    "struct variant Frame::Msg",
    field("mid", &frame::Msg::mid),
    field("text", &frame::Msg::text),
    field("ts", &frame::Msg::ts),
};

template <>
inline constexpr auto json::fields<frame::Ack> =
    json::Record{"struct variant Frame::Ack", field("mid", &frame::Ack::mid)};

template <>
inline constexpr auto json::fields<frame::Everyone> = json::Record{
    "struct variant Frame::Everyone",
    field("mid", &frame::Everyone::mid),
    field("text", &frame::Everyone::text),
    field("ts", &frame::Everyone::ts),
};

template <>
inline constexpr auto json::fields<frame::Accept> = json::Record{
    "struct variant Frame::Accept",
    field("tid", &frame::Accept::tid),
    field("resume", &frame::Accept::resume, Presence::Defaulted),
    field("skip", &frame::Accept::skip, Presence::Defaulted),
};

template <>
inline constexpr auto json::fields<frame::Reject> = json::Record{
    "struct variant Frame::Reject",
    field("tid", &frame::Reject::tid),
    field("reason", &frame::Reject::reason, Presence::OptionalInObject),
};

template <>
inline constexpr auto json::fields<frame::Begin> = json::Record{
    "struct variant Frame::Begin",
    field("tid", &frame::Begin::tid),
    field("idx", &frame::Begin::idx),
    field("offset", &frame::Begin::offset),
};

template <>
inline constexpr auto json::fields<frame::Done> = json::Record{
    "struct variant Frame::Done",
    field("tid", &frame::Done::tid),
    field("idx", &frame::Done::idx),
    field("sha256", &frame::Done::sha256),
};

template <>
inline constexpr auto json::fields<frame::Ok> = json::Record{
    "struct variant Frame::Ok",
    field("tid", &frame::Ok::tid),
    field("idx", &frame::Ok::idx),
};

template <>
inline constexpr auto json::fields<frame::Complete> =
    json::Record{"struct variant Frame::Complete", field("tid", &frame::Complete::tid)};

template <>
inline constexpr auto json::fields<frame::Cancel> = json::Record{
    "struct variant Frame::Cancel",
    field("tid", &frame::Cancel::tid),
    field("reason", &frame::Cancel::reason, Presence::OptionalInObject),
};

template <>
inline constexpr auto json::fields<frame::Error> = json::Record{
    "struct variant Frame::Error",
    field("code", &frame::Error::code),
    field("message", &frame::Error::message),
};

template <>
inline constexpr auto json::fields<frame::Bye> = json::Record{"unit variant Frame::Bye"};

namespace {

using json::Value;

std::string_view frame_tag(const Frame& f) { return kFrameTags[f.index()]; }

// What the first pass holds besides the tag: the other members of the
// object form, or the elements after the tag of the array form.
struct Held {
  bool array = false;
  json::Object members;
  json::Array elements;
};

// Reads the frame's fields from what the first pass held, moving their
// texts out of it: a frame's long text is held once, not twice.
template <std::size_t I>
Result<Frame> read_variant(Held& held) {
  using V = std::variant_alternative_t<I, Frame>;
  V v{};
  if (held.array) {
    WF_TRY(json::take_elements(held.elements, v));
  } else {
    WF_TRY(json::take_members(held.members, v));
  }
  return Frame(std::in_place_index<I>, std::move(v));
}

using VariantReader = Result<Frame> (*)(Held&);

template <std::size_t... I>
constexpr std::array<VariantReader, sizeof...(I)> variant_readers(std::index_sequence<I...>) {
  return {&read_variant<I>...};
}

constexpr auto kVariantReaders =
    variant_readers(std::make_index_sequence<std::variant_size_v<Frame>>{});

// ---- Reading, first pass ----

// The tag rule: a JSON string naming one of the tags exactly.
Result<std::size_t> read_tag(json::Parser& p) {
  WF_TRY_ASSIGN(Value v, p.parse_value());
  // Unlike the service messages' tags, a frame's tag is never an index.
  if (!v.is_string()) return p.with_position(json::invalid_type(v, "variant identifier"));
  auto tag = json::variant_from_name(v.as_string(), kFrameTags);
  if (!tag) return p.with_position(tag.error());
  return *tag;
}

Result<std::size_t> read_object_form(json::Parser& p, Held& held) {
  WF_TRY(p.enter_object());
  std::optional<std::size_t> tag;
  bool first = true;
  for (;;) {
    WF_TRY_ASSIGN(std::optional<std::string> key, p.next_key(first));
    if (!key) break;
    if (*key == "t") {
      if (tag) return p.with_position(json::duplicate_field("t"));
      WF_TRY(p.object_colon());
      WF_TRY_ASSIGN(tag, read_tag(p));
    } else {
      WF_TRY(p.object_colon());
      WF_TRY_ASSIGN(Value v, p.parse_value());
      held.members.emplace_back(std::move(*key), std::move(v));
    }
  }
  p.leave();
  if (!tag) return p.with_position(json::missing_field("t"));
  return *tag;
}

Result<std::size_t> read_array_form(json::Parser& p, Held& held) {
  held.array = true;
  WF_TRY(p.enter_array());
  bool first = true;
  WF_TRY_ASSIGN(bool any, p.next_element(first));
  if (!any) return p.with_position(json::missing_field("t"));
  WF_TRY_ASSIGN(std::size_t tag, read_tag(p));
  for (;;) {
    WF_TRY_ASSIGN(bool more, p.next_element(first));
    if (!more) break;
    WF_TRY_ASSIGN(Value v, p.parse_value());
    held.elements.push_back(std::move(v));
  }
  p.leave();
  return tag;
}

}  // namespace

std::string frame_to_json(const Frame& frame) {
  std::string out;
  json::Writer w(out);
  json::write_tagged(w, "t", frame_tag(frame), frame);
  return out;
}

Result<Frame> frame_from_json(std::string_view text) {
  json::Parser p(text, kMaxFrameValues);
  Held held;
  std::size_t tag = 0;
  const auto c = p.peek_non_ws();
  if (c == '{') {
    WF_TRY_ASSIGN(tag, read_object_form(p, held));
  } else if (c == '[') {
    WF_TRY_ASSIGN(tag, read_array_form(p, held));
  } else {
    WF_TRY_ASSIGN(Value v, p.parse_value());
    return p.with_position(json::invalid_type(v, "internally tagged enum Frame"));
  }
  WF_TRY_ASSIGN(Frame frame, kVariantReaders[tag](held));
  WF_TRY(p.finish());
  return frame;
}

}  // namespace wf
