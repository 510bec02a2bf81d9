#include "secure/frame.h"

#include <utility>

#include "json/fields.h"
#include "json/reader.h"

namespace wf {

// The frames' records and the fields of every kind of frame.
template <>
struct json::Fields<Hello> {
  static constexpr std::string_view kExpecting = "struct Hello";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("proto", r.proto);
    f("kind", r.kind, kConnectionKindNames);
    f("name", r.name);
    f("tech", r.tech);
    f("os", r.os);
    f("dev", r.dev, kDeviceKindNames);
    f("ver", r.ver);
    f("port", r.port);
  }
};

template <>
struct json::Fields<OfferTop> {
  static constexpr std::string_view kExpecting = "struct OfferTop";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("name", r.name);
    f("dir", r.dir);
  }
};

template <>
struct json::Fields<OfferFile> {
  static constexpr std::string_view kExpecting = "struct OfferFile";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("rel", r.rel);
    f("size", r.size);
  }
};

template <>
struct json::Fields<ResumePoint> {
  static constexpr std::string_view kExpecting = "struct ResumePoint";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("idx", r.idx);
    f("offset", r.offset);
  }
};

template <>
struct json::Fields<Offer> {
  static constexpr std::string_view kExpecting = "struct Offer";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("tid", r.tid);
    f("tops", r.tops);
    f("files", r.files);
    f("dirs", r.dirs);
    f("total", r.total);
  }
};

// The variants that carry a record put its fields directly in the frame.
template <>
struct json::Fields<frame::Hello> {
  static constexpr std::string_view kExpecting = Fields<Hello>::kExpecting;
  template <class R, class F>
  static void each(R& r, F&& f) {
    Fields<Hello>::each(r.hello, f);
  }
};

template <>
struct json::Fields<frame::Welcome> {
  static constexpr std::string_view kExpecting = Fields<Hello>::kExpecting;
  template <class R, class F>
  static void each(R& r, F&& f) {
    Fields<Hello>::each(r.hello, f);
  }
};

template <>
struct json::Fields<frame::Offer> {
  static constexpr std::string_view kExpecting = Fields<Offer>::kExpecting;
  template <class R, class F>
  static void each(R& r, F&& f) {
    Fields<Offer>::each(r.offer, f);
  }
};

template <>
struct json::Fields<frame::Info> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Info";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("name", r.name);
    f("tech", r.tech);
  }
};

template <>
struct json::Fields<frame::Msg> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Msg";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("mid", r.mid);
    f("text", r.text);
    f("ts", r.ts);
  }
};

template <>
struct json::Fields<frame::Ack> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Ack";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("mid", r.mid);
  }
};

template <>
struct json::Fields<frame::Everyone> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Everyone";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("mid", r.mid);
    f("text", r.text);
    f("ts", r.ts);
  }
};

template <>
struct json::Fields<frame::Accept> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Accept";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("tid", r.tid);
    f("resume", r.resume, Presence::Defaulted);
    f("skip", r.skip, Presence::Defaulted);
  }
};

template <>
struct json::Fields<frame::Reject> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Reject";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("tid", r.tid);
    f("reason", r.reason, Presence::OptionalInObject);
  }
};

template <>
struct json::Fields<frame::Begin> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Begin";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("tid", r.tid);
    f("idx", r.idx);
    f("offset", r.offset);
  }
};

template <>
struct json::Fields<frame::Done> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Done";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("tid", r.tid);
    f("idx", r.idx);
    f("sha256", r.sha256);
  }
};

template <>
struct json::Fields<frame::Ok> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Ok";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("tid", r.tid);
    f("idx", r.idx);
  }
};

template <>
struct json::Fields<frame::Complete> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Complete";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("tid", r.tid);
  }
};

template <>
struct json::Fields<frame::Cancel> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Cancel";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("tid", r.tid);
    f("reason", r.reason, Presence::OptionalInObject);
  }
};

template <>
struct json::Fields<frame::Error> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Error";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("code", r.code);
    f("message", r.message);
  }
};

template <>
struct json::Fields<frame::Bye> : json::NoFields {
  static constexpr std::string_view kExpecting = "unit variant Frame::Bye";
};

namespace {

using json::Value;

// What the first pass holds besides the tag: the other members of the
// object form, or the elements after the tag of the array form.
struct Held {
  bool array = false;
  json::Object members;
  json::Array elements;
};

template <std::size_t I>
Result<Frame> read_variant(const Held& held) {
  using V = std::variant_alternative_t<I, Frame>;
  V v{};
  if (held.array) {
    WF_TRY(json::read_elements(held.elements, v));
  } else {
    WF_TRY(json::read_members(held.members, v));
  }
  return Frame(std::in_place_index<I>, std::move(v));
}

using VariantReader = Result<Frame> (*)(const Held&);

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
  json::Parser p(text);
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
