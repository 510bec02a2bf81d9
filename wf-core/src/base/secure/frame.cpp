#include "secure/frame.h"

#include <algorithm>
#include <array>
#include <span>
#include <type_traits>
#include <utility>

#include "json/fields.h"
#include "json/reader.h"
#include "platform/memory.h"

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

using json::Parser;
using json::RecordSpec;
using json::Value;

std::string_view frame_tag(const Frame& f) { return kFrameTags[f.index()]; }

// ---- Reading ----
//
// A frame is read straight into its fields as its text is read: nothing of
// the text is made but what the frame keeps (its texts, each at the room
// string_extent gives it, and its lists, each given room for as many
// elements as it has before the first is read), one value at a time
// besides. The errors are those of a reader that parses the whole text
// first and then reads the fields from the parsed values: an error of the
// text (its syntax, the value limit, the tag) wins over one of the fields
// (a missing, repeated or mistyped field, a list of the wrong length)
// wherever each stands; of the errors of the fields the first in the text
// is told, once the rest of the frame proved well-formed and before what
// follows the frame is looked at.

// The longest part of a text an error quotes: a frame that does not read is
// told with the first 256 bytes of its error anyway (bound_announced).
constexpr std::size_t kQuotedBytes = 1024;

// `v` as an error may quote it: a long text cut to its first kQuotedBytes.
Value& quotable(Value& v) {
  if (v.is_string() && v.as_string().size() > kQuotedBytes) v.as_string().resize(kQuotedBytes);
  return v;
}

// The text of a name (a tag, a value of an enumeration) as an error quotes
// it: none of the names is longer than kQuotedBytes.
std::string_view quotable(std::string_view name) { return name.substr(0, kQuotedBytes); }

Status skip_begun(Parser& p, char first);

// Reads one value through, making nothing that lasts: its syntax is checked
// and its values counted exactly as parse_value does.
Status skip(Parser& p) {
  WF_TRY_ASSIGN(const char first, p.begin_value());
  return skip_begun(p, first);
}

Status skip_begun(Parser& p, char first) {
  bool more = true;
  if (first == '[') {
    WF_TRY(p.enter_array());
    for (bool at_first = true;;) {
      WF_TRY_ASSIGN(more, p.next_element(at_first));
      if (!more) break;
      WF_TRY(skip(p));
    }
    p.leave();
    return {};
  }
  if (first == '{') {
    WF_TRY(p.enter_object());
    for (bool at_first = true;;) {
      WF_TRY_ASSIGN(std::optional<std::string> key, p.next_key(at_first));
      if (!key) break;
      WF_TRY(p.object_colon());
      WF_TRY(skip(p));
    }
    p.leave();
    return {};
  }
  WF_TRY(p.parse_begun(first));
  return {};
}

// The value begun with `first` as an error of a field describes it: a
// scalar or a text as it is, an array or an object (read through) as an
// empty one, whose description is the same ("sequence", "map").
Result<Value> shape_begun(Parser& p, char first) {
  if (first != '[' && first != '{') return p.parse_begun(first);
  WF_TRY(skip_begun(p, first));
  return first == '[' ? Value(json::Array{}) : Value(json::Object{});
}

Result<Value> shape(Parser& p) {
  WF_TRY_ASSIGN(const char first, p.begin_value());
  return shape_begun(p, first);
}

bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The end of the number, literal or stray bytes that begin at `i`.
std::size_t end_of_token(std::string_view text, std::size_t i) {
  while (i < text.size() && text[i] != '"' && text[i] != ',' && text[i] != ']' && text[i] != '}' &&
         text[i] != ':' && text[i] != '[' && text[i] != '{' && !is_json_space(text[i])) {
    ++i;
  }
  return i;
}

// Whether the text that begins at `i` (white space, then a colon) makes
// the string before it a key.
bool a_key_ends_at(std::string_view text, std::size_t i) {
  while (i < text.size() && is_json_space(text[i])) ++i;
  return i < text.size() && text[i] == ':';
}

// The values of the array that begins at `at` (its bracket), up to the
// limit on values, as frame_decoding_bound counts the elements of a list:
// as many as a reader of the array reads when it reads (not counting the
// value it fails at, if it does), found without reading them.
std::size_t count_elements(std::string_view text, std::size_t at) {
  std::size_t depth = 0;
  std::size_t n = 0;
  for (std::size_t i = at; i < text.size() && n <= kMaxFrameValues;) {
    const char c = text[i];
    if (is_json_space(c) || c == ',' || c == ':') {
      ++i;
    } else if (c == ']' || c == '}') {
      if (depth <= 1) break;
      --depth;
      ++i;
    } else if (c == '"') {
      const std::size_t end = i + json::string_extent(text, i + 1) + 2;
      if (depth == 1 && !a_key_ends_at(text, end)) ++n;
      i = end;
    } else {
      if (depth == 1) ++n;
      if (c == '[' || c == '{') {
        ++depth;
        ++i;
      } else {
        i = end_of_token(text, i);
      }
    }
  }
  return std::min(n, kMaxFrameValues);
}

// What a read of a frame's fields found so far: the first error of its
// fields, after which the rest is only read through.
struct FieldErrors {
  std::optional<Error> first;
  bool any() const { return first.has_value(); }
  void add(Error e) {
    if (!first) first = std::move(e);
  }
};

template <class T, class How>
Status read_field(Parser& p, FieldErrors& errors, T& out, const How& how);

// One field of a record being read: its member and the reader of its type.
struct FieldSlot {
  void* member;
  const void* how;
  Status (*read)(Parser& p, FieldErrors& errors, const FieldSlot& slot);
};

template <class T, class How>
Status read_slot(Parser& p, FieldErrors& errors, const FieldSlot& slot) {
  return read_field(p, errors, *static_cast<T*>(slot.member), *static_cast<const How*>(slot.how));
}

// The fields of `record` by their index, and how each is read.
template <class R>
class Fields {
 public:
  explicit Fields(R& record) {
    std::size_t n = 0;
    json::fields_detail::each_field<R>(record, [&](const auto& f, auto& member) {
      using T = std::remove_cvref_t<decltype(member)>;
      using How = std::remove_cvref_t<decltype(f.how)>;
      slots_[n++] = FieldSlot{&member, &f.how, &read_slot<T, How>};
    });
  }
  std::span<const FieldSlot> slots() const { return slots_; }

 private:
  std::array<FieldSlot, json::fields_detail::kSpecs<R>.size()> slots_;
};

// The object form of a record, member by member: each field read once,
// unknown members read through.
class Members {
 public:
  explicit Members(const RecordSpec& spec) : spec_(spec) {}

  // The member `key`, whose value comes next.
  Status read(std::string_view key, Parser& p, FieldErrors& errors,
              std::span<const FieldSlot> fields) {
    const std::optional<std::size_t> index = json::field_index(spec_, key);
    if (!index || errors.any()) return skip(p);
    const std::uint64_t bit = std::uint64_t{1} << *index;
    if ((seen_ & bit) != 0) {
      errors.add(json::duplicate_field(spec_.fields[*index].key));
      return skip(p);
    }
    seen_ |= bit;
    const FieldSlot& slot = fields[*index];
    return slot.read(p, errors, slot);
  }

  // After the last member: a field that must be there and is not.
  void end(FieldErrors& errors) const {
    for (std::size_t i = 0; i < spec_.fields.size() && !errors.any(); ++i) {
      if ((seen_ & (std::uint64_t{1} << i)) == 0 &&
          spec_.fields[i].presence == json::Presence::Required) {
        errors.add(json::missing_field(spec_.fields[i].key));
      }
    }
  }

 private:
  const RecordSpec& spec_;
  std::uint64_t seen_ = 0;
};

// The array form of a record, element by element: the fields in their
// order, elements beyond them read through.
class Elements {
 public:
  explicit Elements(const RecordSpec& spec) : spec_(spec) {}

  // The next element, which comes next.
  Status read(Parser& p, FieldErrors& errors, std::span<const FieldSlot> fields) {
    const std::size_t i = count_++;
    if (i >= spec_.fields.size() || errors.any()) return skip(p);
    const FieldSlot& slot = fields[i];
    return slot.read(p, errors, slot);
  }

  // After the last element: the array's length.
  void end(FieldErrors& errors) const {
    if (errors.any()) return;
    const std::size_t n = spec_.fields.size();
    for (std::size_t i = count_; i < n; ++i) {
      const json::Presence presence = spec_.fields[i].presence;
      if (presence == json::Presence::Required || presence == json::Presence::OptionalInObject) {
        // The length named is the position of the field that is due.
        errors.add(json::invalid_length(i, json::array_expecting(spec_)));
        return;
      }
    }
    if (count_ > n) errors.add(json::invalid_length(count_, json::elements_in_sequence(n)));
  }

 private:
  const RecordSpec& spec_;
  std::size_t count_ = 0;
};

// A record of its own description, in either form.
template <class R>
Status read_record(Parser& p, FieldErrors& errors, R& record) {
  const RecordSpec& spec = json::record_spec<R>();
  WF_TRY_ASSIGN(const char first, p.begin_value());
  if (first != '[' && first != '{') {
    WF_TRY_ASSIGN(Value v, shape_begun(p, first));
    errors.add(json::invalid_type(quotable(v), spec.expecting));
    return {};
  }
  const Fields<R> fields(record);
  if (first == '{') {
    Members members(spec);
    WF_TRY(p.enter_object());
    for (bool at_first = true;;) {
      WF_TRY_ASSIGN(std::optional<std::string> key, p.next_key(at_first));
      if (!key) break;
      WF_TRY(p.object_colon());
      WF_TRY(members.read(*key, p, errors, fields.slots()));
    }
    p.leave();
    members.end(errors);
    return {};
  }
  Elements elements(spec);
  WF_TRY(p.enter_array());
  for (bool at_first = true;;) {
    WF_TRY_ASSIGN(const bool more, p.next_element(at_first));
    if (!more) break;
    WF_TRY(elements.read(p, errors, fields.slots()));
  }
  p.leave();
  elements.end(errors);
  return {};
}

// An enumeration without data: a text naming its value, or an object of
// one member whose key names it and whose value is null or an empty
// object (json::read_unit_variant, with the same errors).
Status read_unit_variant(Parser& p, FieldErrors& errors, std::span<const std::string_view> names,
                         std::uint8_t& out) {
  WF_TRY_ASSIGN(const char first, p.begin_value());
  std::optional<Result<std::size_t>> index;
  if (first == '"') {
    WF_TRY_ASSIGN(Value v, p.parse_begun(first));
    index = json::variant_from_name(quotable(v.as_string()), names);
  } else if (first == '{') {
    WF_TRY(p.enter_object());
    std::size_t members = 0;
    std::string name;
    std::optional<Value> unit;  // the first member's value, when it is none
    for (bool at_first = true;; ++members) {
      WF_TRY_ASSIGN(std::optional<std::string> key, p.next_key(at_first));
      if (!key) break;
      WF_TRY(p.object_colon());
      if (members > 0) {
        WF_TRY(skip(p));
        continue;
      }
      name = std::move(*key);
      WF_TRY_ASSIGN(const char unit_first, p.begin_value());
      if (unit_first == '{') {
        WF_TRY(p.enter_object());
        bool unit_first_member = true;
        WF_TRY_ASSIGN(std::optional<std::string> inner, p.next_key(unit_first_member));
        if (inner) {
          unit = Value(json::Object{});
          for (;;) {
            WF_TRY(p.object_colon());
            WF_TRY(skip(p));
            WF_TRY_ASSIGN(inner, p.next_key(unit_first_member));
            if (!inner) break;
          }
        }
        p.leave();
      } else {
        WF_TRY_ASSIGN(Value v, shape_begun(p, unit_first));
        if (!v.is_null()) unit = std::move(v);
      }
    }
    p.leave();
    if (members != 1) {
      errors.add(json::invalid_value("map", "map with a single key"));
      return {};
    }
    index = json::variant_from_name(quotable(name), names);
    if (*index && unit) index = Result<std::size_t>(json::invalid_type(quotable(*unit), "unit"));
  } else {
    WF_TRY_ASSIGN(Value v, shape_begun(p, first));
    errors.add(json::invalid_type(quotable(v), "string or map"));
    return {};
  }
  if (!*index) {
    errors.add(std::move(*index).error());
    return {};
  }
  out = static_cast<std::uint8_t>(**index);
  return {};
}

template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;

// Reads one field of type T (its enumeration names or nothing in `how`):
// into `out` when it reads, else its error goes to `errors`; once there is
// one it is read through. Gives an error of the text.
template <class T, class How>
Status read_field(Parser& p, FieldErrors& errors, T& out, const How& how) {
  if (errors.any()) return skip(p);
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
    WF_TRY_ASSIGN(Value v, shape(p));
    if (v.is_string()) {
      out = std::move(v.as_string());
    } else if (std::is_same_v<T, std::optional<std::string>> && v.is_null()) {
      out = T();
    } else {
      errors.add(json::invalid_type(v, "a string"));
    }
    return {};
  } else if constexpr (kIsVector<T>) {
    using Item = typename T::value_type;
    WF_TRY_ASSIGN(const char first, p.begin_value());
    if (first != '[') {
      WF_TRY_ASSIGN(Value v, shape_begun(p, first));
      errors.add(json::invalid_type(quotable(v), "a sequence"));
      return {};
    }
    out.clear();
    // Room for every element at once: a list grown as it is read holds up
    // to twice its elements, three times while it moves.
    out.reserve(count_elements(p.text(), p.offset()));
    WF_TRY(p.enter_array());
    for (bool at_first = true;;) {
      WF_TRY_ASSIGN(const bool more, p.next_element(at_first));
      if (!more) break;
      Item item{};
      WF_TRY(read_field(p, errors, item, how));
      if (!errors.any()) out.push_back(std::move(item));
    }
    p.leave();
    return {};
  } else if constexpr (std::is_enum_v<T>) {
    static_assert(std::is_same_v<std::underlying_type_t<T>, std::uint8_t>);
    std::uint8_t index = 0;
    WF_TRY(read_unit_variant(p, errors, how, index));
    out = static_cast<T>(index);
    return {};
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::uint16_t> ||
                       std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
                       std::is_same_v<T, std::int64_t>) {
    WF_TRY_ASSIGN(Value v, shape(p));
    quotable(v);
    Status read;
    if constexpr (std::is_same_v<T, bool>) read = json::assign(json::read_bool(v), out);
    if constexpr (std::is_same_v<T, std::uint16_t>) read = json::assign(json::read_u16(v), out);
    if constexpr (std::is_same_v<T, std::uint32_t>) read = json::assign(json::read_u32(v), out);
    if constexpr (std::is_same_v<T, std::uint64_t>) read = json::assign(json::read_u64(v), out);
    if constexpr (std::is_same_v<T, std::int64_t>) read = json::assign(json::read_i64(v), out);
    if (!read) errors.add(std::move(read).error());
    return {};
  } else {
    static_assert(std::is_same_v<How, json::fields_detail::ByType>,
                  "a frame's fields are read by their type or as enumerations");
    return read_record(p, errors, out);
  }
}

// The tag: a text naming one of the kinds exactly. Its errors are of the
// text, with their position.
Result<std::size_t> read_tag(Parser& p) {
  WF_TRY_ASSIGN(Value v, shape(p));
  // Unlike the service messages' tags, a frame's tag is never an index.
  if (!v.is_string()) return p.with_position(json::invalid_type(v, "variant identifier"));
  auto tag = json::variant_from_name(quotable(v.as_string()), kFrameTags);
  if (!tag) return p.with_position(tag.error());
  return *tag;
}

// The object form, read up to its tag: where each member before the tag
// begins (its comma or key), to be read once the tag tells the kind.
struct BeforeTag {
  std::vector<std::size_t> members;
};

// The rest of a frame of kind I in the object form, from after its tag:
// the members before the tag, then the others.
template <std::size_t I>
Result<Frame> read_object_kind(Parser& p, const BeforeTag& before, bool at_first) {
  using V = std::variant_alternative_t<I, Frame>;
  V v{};
  FieldErrors errors;
  const Fields<V> fields(v);
  Members members(json::record_spec<V>());
  for (std::size_t k = 0; k < before.members.size(); ++k) {
    // Read through before: no error of the text is left in them.
    Parser again = p.again_from(before.members[k]);
    bool first_member = k == 0;
    WF_TRY_ASSIGN(std::optional<std::string> key, again.next_key(first_member));
    WF_TRY(again.object_colon());
    WF_TRY(members.read(*key, again, errors, fields.slots()));
  }
  for (;;) {
    WF_TRY_ASSIGN(std::optional<std::string> key, p.next_key(at_first));
    if (!key) break;
    if (*key == "t") return p.with_position(json::duplicate_field("t"));
    WF_TRY(p.object_colon());
    WF_TRY(members.read(*key, p, errors, fields.slots()));
  }
  p.leave();
  members.end(errors);
  if (errors.first) return std::move(*errors.first);
  return Frame(std::in_place_index<I>, std::move(v));
}

// The rest of a frame of kind I in the array form, after its tag.
template <std::size_t I>
Result<Frame> read_array_kind(Parser& p) {
  using V = std::variant_alternative_t<I, Frame>;
  V v{};
  FieldErrors errors;
  const Fields<V> fields(v);
  Elements elements(json::record_spec<V>());
  for (bool at_first = false;;) {
    WF_TRY_ASSIGN(const bool more, p.next_element(at_first));
    if (!more) break;
    WF_TRY(elements.read(p, errors, fields.slots()));
  }
  p.leave();
  elements.end(errors);
  if (errors.first) return std::move(*errors.first);
  return Frame(std::in_place_index<I>, std::move(v));
}

using ObjectKindReader = Result<Frame> (*)(Parser&, const BeforeTag&, bool);
using ArrayKindReader = Result<Frame> (*)(Parser&);

template <std::size_t... I>
constexpr auto object_kind_readers(std::index_sequence<I...>) {
  return std::array<ObjectKindReader, sizeof...(I)>{&read_object_kind<I>...};
}
template <std::size_t... I>
constexpr auto array_kind_readers(std::index_sequence<I...>) {
  return std::array<ArrayKindReader, sizeof...(I)>{&read_array_kind<I>...};
}

constexpr auto kObjectKindReaders =
    object_kind_readers(std::make_index_sequence<std::variant_size_v<Frame>>{});
constexpr auto kArrayKindReaders =
    array_kind_readers(std::make_index_sequence<std::variant_size_v<Frame>>{});

Result<Frame> read_object_form(Parser& p) {
  WF_TRY(p.enter_object());
  BeforeTag before;
  for (bool at_first = true;;) {
    const std::size_t at = p.offset();
    WF_TRY_ASSIGN(std::optional<std::string> key, p.next_key(at_first));
    if (!key) break;
    WF_TRY(p.object_colon());
    if (*key == "t") {
      WF_TRY_ASSIGN(const std::size_t tag, read_tag(p));
      return kObjectKindReaders[tag](p, before, at_first);
    }
    before.members.push_back(at);
    WF_TRY(skip(p));
  }
  p.leave();
  return p.with_position(json::missing_field("t"));
}

Result<Frame> read_array_form(Parser& p) {
  WF_TRY(p.enter_array());
  bool at_first = true;
  WF_TRY_ASSIGN(const bool any, p.next_element(at_first));
  if (!any) return p.with_position(json::missing_field("t"));
  WF_TRY_ASSIGN(const std::size_t tag, read_tag(p));
  return kArrayKindReaders[tag](p);
}

// ---- What decoding holds ----

// The most a frame holds for one element of a list besides its texts: a
// file of an offer. Every list of a frame is a field of the frame (an
// offer's items, files and folders, an acceptance's resume points and
// skipped files), and no record in a list holds a list.
constexpr std::size_t kBytesPerElement = 40;
static_assert(sizeof(OfferFile) <= kBytesPerElement && sizeof(OfferTop) <= kBytesPerElement &&
              sizeof(std::string) <= kBytesPerElement && sizeof(ResumePoint) <= kBytesPerElement);
// What reading holds besides: the rounding of each list's block to whole
// pages, an error's text (a quoted text cut to kQuotedBytes, at most 6
// bytes for each of its bytes).
constexpr std::size_t kReadingBytes = 32 * 1024;

// What a text given room for `extent` bytes holds: a std::string that grows
// beyond what it keeps inside itself takes at least twice that.
std::size_t text_bytes(std::size_t extent) {
  if (extent <= platform::kInlineText) return 0;
  return platform::text_allocation(std::max(extent, 2 * platform::kInlineText));
}

}  // namespace

std::string frame_to_json(const Frame& frame) {
  std::string out;
  json::Writer w(out);
  json::write_tagged(w, "t", frame_tag(frame), frame);
  return out;
}

Result<Frame> frame_from_json(std::string_view text) {
  Parser p(text, kMaxFrameValues);
  const auto c = p.peek_non_ws();
  Result<Frame> frame = Error("");
  if (c == '{') {
    frame = read_object_form(p);
  } else if (c == '[') {
    frame = read_array_form(p);
  } else {
    WF_TRY_ASSIGN(Value v, p.parse_value());
    return p.with_position(json::invalid_type(quotable(v), "internally tagged enum Frame"));
  }
  if (!frame) return frame;
  WF_TRY(p.finish());
  return frame;
}

std::size_t frame_decoding_bound(std::string_view text) {
  // Every text at its room; kBytesPerElement for each member or element of
  // the frame (those before the tag are noted until it comes) and each
  // element of a list that is one of them: the lists of a frame.
  std::size_t texts = 0;
  std::size_t elements = 0;
  // How deep the scan is, and whether the frame and the value in it that
  // the scan is in are lists.
  std::size_t depth = 0;
  std::array<bool, 2> list = {false, false};
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (is_json_space(c) || c == ',' || c == ':') {
      ++i;
      continue;
    }
    if (c == ']' || c == '}') {
      if (depth > 0) --depth;
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    bool key = false;
    if (c == '"') {
      const std::size_t extent = json::string_extent(text, i + 1);
      texts += text_bytes(extent);
      end = i + extent + 2;
      key = a_key_ends_at(text, end);
    } else if (c != '[' && c != '{') {
      end = end_of_token(text, i);
    }
    if ((depth == 1 && (key || list[0])) || (depth == 2 && list[1] && !key)) ++elements;
    if (c == '[' || c == '{') {
      if (depth < list.size()) list[depth] = c == '[';
      ++depth;
    }
    i = end;
  }
  return texts + std::min(elements, kMaxFrameValues) * kBytesPerElement + kReadingBytes;
}

}  // namespace wf
