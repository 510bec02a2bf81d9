#include "secure/frame.h"

#include <type_traits>
#include <utility>

#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "secure/field_writers.h"

namespace wf {

namespace {

using json::Presence;
using json::Value;

// Each record lists its fields once, in declaration order (which is also
// the key order on the wire and the element order of the array form); the
// writer and the reader both walk this list. `each` calls
// f(key, field[, presence]) per field.
template <class T>
struct Fields;

template <>
struct Fields<Hello> {
  static constexpr std::string_view kExpecting = "struct Hello";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("proto", r.proto);
    f("kind", r.kind);
    f("name", r.name);
    f("tech", r.tech);
    f("os", r.os);
    f("dev", r.dev);
    f("ver", r.ver);
    f("port", r.port);
  }
};

template <>
struct Fields<OfferTop> {
  static constexpr std::string_view kExpecting = "struct OfferTop";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("name", r.name);
    f("dir", r.dir);
  }
};

template <>
struct Fields<OfferFile> {
  static constexpr std::string_view kExpecting = "struct OfferFile";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("rel", r.rel);
    f("size", r.size);
  }
};

template <>
struct Fields<ResumePoint> {
  static constexpr std::string_view kExpecting = "struct ResumePoint";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("idx", r.idx);
    f("offset", r.offset);
  }
};

template <>
struct Fields<Offer> {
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
struct Fields<frame::Hello> {
  static constexpr std::string_view kExpecting = Fields<Hello>::kExpecting;
  template <class R, class F>
  static void each(R& r, F&& f) { Fields<Hello>::each(r.hello, f); }
};

template <>
struct Fields<frame::Welcome> {
  static constexpr std::string_view kExpecting = Fields<Hello>::kExpecting;
  template <class R, class F>
  static void each(R& r, F&& f) { Fields<Hello>::each(r.hello, f); }
};

template <>
struct Fields<frame::Offer> {
  static constexpr std::string_view kExpecting = Fields<Offer>::kExpecting;
  template <class R, class F>
  static void each(R& r, F&& f) { Fields<Offer>::each(r.offer, f); }
};

template <>
struct Fields<frame::Info> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Info";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("name", r.name);
    f("tech", r.tech);
  }
};

template <>
struct Fields<frame::Msg> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Msg";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("mid", r.mid);
    f("text", r.text);
    f("ts", r.ts);
  }
};

template <>
struct Fields<frame::Ack> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Ack";
  template <class R, class F>
  static void each(R& r, F&& f) { f("mid", r.mid); }
};

template <>
struct Fields<frame::Everyone> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Everyone";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("mid", r.mid);
    f("text", r.text);
    f("ts", r.ts);
  }
};

template <>
struct Fields<frame::Accept> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Accept";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("tid", r.tid);
    f("resume", r.resume, Presence::Defaulted);
    f("skip", r.skip, Presence::Defaulted);
  }
};

template <>
struct Fields<frame::Reject> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Reject";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("tid", r.tid);
    f("reason", r.reason, Presence::OptionalInObject);
  }
};

template <>
struct Fields<frame::Begin> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Begin";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("tid", r.tid);
    f("idx", r.idx);
    f("offset", r.offset);
  }
};

template <>
struct Fields<frame::Done> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Done";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("tid", r.tid);
    f("idx", r.idx);
    f("sha256", r.sha256);
  }
};

template <>
struct Fields<frame::Ok> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Ok";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("tid", r.tid);
    f("idx", r.idx);
  }
};

template <>
struct Fields<frame::Complete> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Complete";
  template <class R, class F>
  static void each(R& r, F&& f) { f("tid", r.tid); }
};

template <>
struct Fields<frame::Cancel> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Cancel";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("tid", r.tid);
    f("reason", r.reason, Presence::OptionalInObject);
  }
};

template <>
struct Fields<frame::Error> {
  static constexpr std::string_view kExpecting = "struct variant Frame::Error";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("code", r.code);
    f("message", r.message);
  }
};

// Bye has no fields; its reader is a case of its own.
template <>
struct Fields<frame::Bye> {
  template <class R, class F>
  static void each(R&, F&&) {}
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// ---- Writing ----

template <class R>
void write_members(json::Writer& w, const R& record);

template <class T>
void write_value(json::Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    w.optional_string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    w.i64(v);
  } else if constexpr (std::is_unsigned_v<T>) {
    w.u64(v);
  } else if constexpr (std::is_same_v<T, ConnectionKind>) {
    w.string(kConnectionKindNames[static_cast<std::size_t>(v)]);
  } else if constexpr (IsVector<T>::value) {
    json::write_array(w, v, [](json::Writer& ww, const auto& item) { write_value(ww, item); });
  } else {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }
}

template <class R>
void write_members(json::Writer& w, const R& record) {
  Fields<R>::each(record, [&](std::string_view key, const auto& field,
                              Presence = Presence::Required) {
    using T = std::decay_t<decltype(field)>;
    // The greeting's "dev" and "port" are written by the writers it shares
    // with the beacon.
    if constexpr (std::is_same_v<T, DeviceKind>) {
      write_dev_field(w, field);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      write_port_field(w, field);
    } else {
      w.key(key);
      write_value(w, field);
    }
  });
}

// ---- Reading, second pass ----

template <class T>
struct SpecOf {
  std::vector<json::FieldSpec> fields;
  json::RecordSpec spec;
  SpecOf() {
    T probe{};
    Fields<T>::each(probe, [&](std::string_view key, auto&, Presence p = Presence::Required) {
      fields.push_back({key, p});
    });
    spec = json::RecordSpec{Fields<T>::kExpecting, fields};
  }
};

template <class T>
const json::RecordSpec& spec_of() {
  static const SpecOf<T> s;
  return s.spec;
}

template <class R>
Status read_members(std::span<const json::Member> members, R& record);
template <class R>
Status read_elements(std::span<const Value> elements, R& record);

template <class T>
Status read_value(const Value& v, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return json::assign(json::read_string(v), out);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return json::assign(json::read_optional<std::string>(v, json::read_string), out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return json::assign(json::read_bool(v), out);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return json::assign(json::read_u16(v), out);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return json::assign(json::read_u32(v), out);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return json::assign(json::read_u64(v), out);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return json::assign(json::read_i64(v), out);
  } else if constexpr (std::is_same_v<T, ConnectionKind>) {
    return json::assign(json::read_enum<ConnectionKind>(v, kConnectionKindNames), out);
  } else if constexpr (std::is_same_v<T, DeviceKind>) {
    return json::assign(read_device_kind(v, json::UnitValue::NullOrEmptyObject), out);
  } else if constexpr (IsVector<T>::value) {
    using Item = typename T::value_type;
    return json::assign(json::read_list<Item>(v, [](const Value& element) -> Result<Item> {
                          Item item{};
                          WF_TRY(read_value(element, item));
                          return item;
                        }),
                        out);
  } else if (v.is_object()) {
    return read_members(v.as_object(), out);
  } else if (v.is_array()) {
    return read_elements(v.as_array(), out);
  } else {
    return json::invalid_type(v, Fields<T>::kExpecting);
  }
}

// Reads the field at `index` of `record` from `v`.
template <class R>
Status read_field(R& record, std::size_t index, const Value& v) {
  std::size_t i = 0;
  Status st;
  Fields<R>::each(record, [&](std::string_view, auto& field, Presence = Presence::Required) {
    if (i++ == index) st = read_value(v, field);
  });
  return st;
}

template <class R>
Status read_members(std::span<const json::Member> members, R& record) {
  return json::read_record_members(members, spec_of<R>(), [&](std::size_t i, const Value& v) {
    return read_field(record, i, v);
  });
}

template <class R>
Status read_elements(std::span<const Value> elements, R& record) {
  return json::read_record_elements(elements, spec_of<R>(), [&](std::size_t i, const Value& v) {
    return read_field(record, i, v);
  });
}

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
  if constexpr (std::is_same_v<V, frame::Bye>) {
    if (held.array && !held.elements.empty()) {
      return json::invalid_length(held.elements.size(), json::elements_in_sequence(0));
    }
  } else if (held.array) {
    WF_TRY(read_elements(held.elements, v));
  } else {
    WF_TRY(read_members(held.members, v));
  }
  return Frame(std::in_place_index<I>, std::move(v));
}

using VariantReader = Result<Frame> (*)(const Held&);

template <std::size_t... I>
constexpr std::array<VariantReader, sizeof...(I)> variant_readers(std::index_sequence<I...>) {
  return {&read_variant<I>...};
}

constexpr auto kVariantReaders = variant_readers(std::make_index_sequence<std::variant_size_v<Frame>>{});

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
  w.begin_object();
  w.field("t", frame_tag(frame));
  std::visit([&](const auto& v) { write_members(w, v); }, frame);
  w.end_object();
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
