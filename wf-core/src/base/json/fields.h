// Records described once. A record R describes its fields in one
// expression, a specialization of json::fields, and its reader, its writer
// and its RecordSpec (keys, presence, order) all walk that one description,
// so they cannot disagree:
//
//   template <>
//   inline constexpr auto json::fields<Reject> = json::Record{
//       "struct Reject",
//       field("tid", &Reject::tid),
//       field("reason", &Reject::reason, Presence::OptionalInObject),
//       field("kind", &Reject::kind, kConnectionKindNames),
//   };
//
// A Record holds the text that names the record in the error of a value of
// the wrong type, then the fields in declaration order, which is also the
// key order of the writer and the element order of the array form. field()
// takes the key, the member and the field's options, in any order:
//   a Presence        how a missing field reads (Required when none is given)
//   OmitDefault       WriteForm::Sparse leaves the field out while it holds
//                     its type's default value
//   Added             a field that came after the record's first form: every
//                     form leaves it out while it holds its default, so a
//                     record without it is written as it always was, and
//                     the length a too-short array form names counts only
//                     the fields before it (give it Presence::Optional; it
//                     goes after every other field)
//   enumeration names an std::array<std::string_view, N> of the names of an
//                     enumeration's values, in the order of the values
//   a Codec           the reader and writer of a value whose JSON form is
//                     its own (a record of another file, a bounded count)
// A record whose own fields are those of a record it holds (they stand
// directly in its object) is described by fields_of(&Outer::inner); a
// record without fields (a kind of a tagged enumeration that is its tag
// alone) by a Record of its text alone.
//
// A value's JSON form follows its type: std::string, bool, std::uint16_t,
// std::uint32_t and std::uint64_t (read by their range), std::int64_t, an
// enumeration by its name (with the names option), std::optional (null when
// absent), std::vector (an array), a map whose keys are std::string (an
// object; a key given twice keeps its later value), and a record with a
// description of its own (written as an object, read in either form). An
// enumeration's names and a codec apply to the innermost value: the
// elements of a vector, the values of a map, the value of an optional.
//
// The description and the functions that read and write its record stay in
// the record's .cpp file: a record of another file is a field through the
// codec of its public reader and writer. This header is for those .cpp
// files; it pulls in the readers and the writer.
//
// All functions are pure and safe for concurrent use, but for take_members
// and take_elements, which move the texts out of the values they are given
// (for a reader that lets its parsed values go, such as a frame's). A
// description is a constant, and so is a record's RecordSpec but for a
// record with Added fields, whose RecordSpec is built once, at its first
// use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/record.h"
#include "json/tagged.h"
#include "json/value.h"
#include "json/writer.h"
#include "util/result.h"

namespace wf::json {

// What a record without a description of its own holds in json::fields.
struct Undescribed {};

// The description of R's fields (see above); specialized beside R's reader
// and writer.
template <class R>
inline constexpr Undescribed fields{};

template <class R>
const RecordSpec& record_spec();

// The option of a field that WriteForm::Sparse leaves out at its default.
struct OmitDefault {};
// The option of a field added after the record's first form (see above).
struct Added {};

// How a value is read (Result<T>(const Value&)) and written
// (void(Writer&, const T&)).
template <class Read, class Write>
struct Codec {
  Read read;
  Write write;
};

template <class Read, class Write>
constexpr Codec<Read, Write> codec(Read read, Write write) {
  return {read, write};
}

// Full: every field. Sparse: the fields marked OmitDefault only while they
// differ from their default; nested records are written in the same form.
enum class WriteForm : std::uint8_t { Full, Sparse };

namespace fields_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
concept StringMap = requires {
  typename T::mapped_type;
}
&&std::is_same_v<typename T::key_type, std::string>;

template <class T>
struct IsCodec : std::false_type {};
template <class R, class W>
struct IsCodec<Codec<R, W>> : std::true_type {};

template <class T>
struct IsNames : std::false_type {};
template <std::size_t N>
struct IsNames<std::array<std::string_view, N>> : std::true_type {};

// Neither a codec nor names: the value's form follows its type.
struct ByType {};

template <class O>
inline constexpr bool kIsOption =
    std::is_same_v<O, Presence> || std::is_same_v<O, OmitDefault> || std::is_same_v<O, Added> ||
    IsCodec<O>::value || IsNames<O>::value;

// The codec or the enumeration names among a field's options.
constexpr ByType how() { return {}; }
template <class O, class... Rest>
constexpr auto how(const O& option, const Rest&... rest) {
  if constexpr (IsCodec<O>::value || IsNames<O>::value) {
    return option;
  } else {
    return fields_detail::how(rest...);
  }
}

template <class O>
constexpr void take_presence(Presence& p, const O& option) {
  if constexpr (std::is_same_v<O, Presence>) p = option;
}

template <class... O>
constexpr Presence presence_of(const O&... options) {
  Presence p = Presence::Required;
  (take_presence(p, options), ...);
  return p;
}

}  // namespace fields_detail

// One field of a record R: its key, its member, how a missing one reads,
// and its codec or names (fields_detail::ByType for neither).
template <class R, class T, class How, bool kOmitsDefault, bool kAdded>
struct Field {
  static constexpr bool omits_default = kOmitsDefault;
  static constexpr bool added = kAdded;
  std::string_view key;
  T R::*member;
  Presence presence;
  How how;
};

template <class R, class T, class... O>
constexpr auto field(std::string_view key, T R::*member, O... options) {
  static_assert((fields_detail::kIsOption<O> && ...),
                "a field's options are a Presence, OmitDefault, Added, names or a Codec");
  using How = decltype(fields_detail::how(options...));
  return Field<R, T, How, (std::is_same_v<O, OmitDefault> || ...),
               (std::is_same_v<O, Added> || ...)>{
      key, member, fields_detail::presence_of(options...), fields_detail::how(options...)};
}

namespace fields_detail {

// Whether no field of the first form comes after an Added one.
template <bool... kAdded>
constexpr bool added_come_last() {
  bool added = false;
  bool last = true;
  ((last = last && (kAdded || !added), added = added || kAdded), ...);
  return last;
}

template <std::size_t I, class F>
struct Indexed {
  F field;
};

template <class Indices, class... F>
class FieldList;

// The fields, each in a base of its own.
template <std::size_t... I, class... F>
class FieldList<std::index_sequence<I...>, F...> : Indexed<I, F>... {
 public:
  constexpr explicit FieldList(F... f) : Indexed<I, F>{f}... {}

  // Calls fn(field) for each field, in declaration order.
  template <class Fn>
  constexpr void each(Fn&& fn) const {
    (fn(static_cast<const Indexed<I, F>&>(*this).field), ...);
  }
};

}  // namespace fields_detail

// The fields of a record, in declaration order, after the text that names
// the record in the error of a value of the wrong type ("struct Hello").
template <class... F>
struct Record : fields_detail::FieldList<std::index_sequence_for<F...>, F...> {
  static_assert(fields_detail::added_come_last<F::added...>(),
                "an Added field goes after every other field");
  static constexpr std::size_t size = sizeof...(F);
  // The fields before any Added one.
  static constexpr std::size_t first_form = (std::size_t{0} + ... + (F::added ? 0 : 1));

  constexpr explicit Record(std::string_view e, F... f)
      : fields_detail::FieldList<std::index_sequence_for<F...>, F...>(f...), expecting(e) {}

  std::string_view expecting;
};

template <class... F>
Record(std::string_view, F...) -> Record<F...>;

// The fields of Outer are those of the Inner record it holds.
template <class Outer, class Inner>
struct FieldsOf {
  Inner Outer::*member;
};

template <class Outer, class Inner>
constexpr FieldsOf<Outer, Inner> fields_of(Inner Outer::*member) {
  return {member};
}

namespace fields_detail {

template <class D>
struct InnerOf {
  using type = void;
};
template <class Outer, class Inner>
struct InnerOf<FieldsOf<Outer, Inner>> {
  using type = Inner;
};

// The record whose fields R's are (fields_of), or void.
template <class R>
using Inner = typename InnerOf<std::remove_cvref_t<decltype(fields<R>)>>::type;

// The Record of R's fields: its own, or that of the record it holds.
template <class R>
constexpr const auto& record_of() {
  if constexpr (!std::is_void_v<Inner<R>>) {
    return fields_detail::record_of<Inner<R>>();
  } else {
    static_assert(!std::is_same_v<std::remove_cvref_t<decltype(fields<R>)>, Undescribed>,
                  "a record's fields are described in json::fields");
    return fields<R>;
  }
}

template <class R>
using RecordOf = std::remove_cvref_t<decltype(record_of<R>())>;

// Calls fn(field, member) for each field of `record` (an R or a const R).
template <class R, class Target, class Fn>
void each_field(Target& record, Fn&& fn) {
  if constexpr (!std::is_void_v<Inner<R>>) {
    fields_detail::each_field<Inner<R>>(record.*fields<R>.member, fn);
  } else {
    fields<R>.each([&](const auto& f) { fn(f, record.*f.member); });
  }
}

// Records have a few dozen fields at most (read_record_members keeps one
// bit per field).
inline constexpr std::size_t kMaxFields = 64;

template <class R>
constexpr auto make_specs() {
  static_assert(RecordOf<R>::size <= kMaxFields);
  std::array<FieldSpec, RecordOf<R>::size> specs{};
  std::size_t i = 0;
  record_of<R>().each([&](const auto& f) { specs[i++] = FieldSpec{f.key, f.presence}; });
  return specs;
}

// The keys and presences of R's fields.
template <class R>
inline constexpr auto kSpecs = make_specs<R>();

template <class R>
class FieldSlots;
template <class R>
void write_members(Writer& w, const R& record, WriteForm form);

// How a record is read: what the one-member object form of an enumeration
// may hold, and whether each text is moved out of the value it is read
// from rather than copied (take_members and take_elements, whose caller
// gives its values up).
struct ReadMode {
  UnitValue accept = UnitValue::NullOrEmptyObject;
  bool take_texts = false;
};

// The text of a string value, moved out of the value when `mode` takes
// texts (read_string otherwise).
Result<std::string> read_text(const Value& v, ReadMode mode);

template <class T, class How>
Status read_value(const Value& v, T& out, ReadMode mode, const How& how);

template <class T, class How>
Result<T> read_new(const Value& v, ReadMode mode, const How& how) {
  if constexpr (IsCodec<How>::value && !IsOptional<T>::value && !IsVector<T>::value &&
                !StringMap<T>) {
    return how.read(v);
  } else {
    T value{};
    WF_TRY(fields_detail::read_value(v, value, mode, how));
    return value;
  }
}

template <class T, class How>
Status read_value(const Value& v, T& out, ReadMode mode, const How& how) {
  if constexpr (IsOptional<T>::value) {
    using Inner = typename T::value_type;
    return assign(
        read_optional<Inner>(v, [&](const Value& x) { return read_new<Inner>(x, mode, how); }),
        out);
  } else if constexpr (IsVector<T>::value) {
    using Item = typename T::value_type;
    return assign(read_list<Item>(v, [&](const Value& x) { return read_new<Item>(x, mode, how); }),
                  out);
  } else if constexpr (StringMap<T>) {
    if (!v.is_object()) return invalid_type(v, "a map");
    T map;
    for (const auto& [key, item] : v.as_object()) {
      WF_TRY_ASSIGN(auto value, (read_new<typename T::mapped_type>(item, mode, how)));
      map.insert_or_assign(key, std::move(value));
    }
    out = std::move(map);
    return {};
  } else if constexpr (IsCodec<How>::value) {
    return assign(how.read(v), out);
  } else if constexpr (std::is_enum_v<T>) {
    static_assert(IsNames<How>::value, "an enumeration field needs the names of its values");
    return assign(read_enum<T>(v, how, mode.accept), out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return assign(read_text(v, mode), out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return assign(read_bool(v), out);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return assign(read_u16(v), out);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return assign(read_u32(v), out);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return assign(read_u64(v), out);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return assign(read_i64(v), out);
  } else {
    const FieldSlots<T> slots(out);
    return read_record(v, record_spec<T>(), slots.reader(mode));
  }
}

template <class T, class How>
void write_value(Writer& w, const T& v, WriteForm form, const How& how) {
  if constexpr (IsOptional<T>::value) {
    if (v) {
      fields_detail::write_value(w, *v, form, how);
    } else {
      w.null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.begin_array();
    for (const auto& item : v) fields_detail::write_value(w, item, form, how);
    w.end_array();
  } else if constexpr (StringMap<T>) {
    w.begin_object();
    for (const auto& [key, item] : v) {
      w.key(key);
      fields_detail::write_value(w, item, form, how);
    }
    w.end_object();
  } else if constexpr (IsCodec<How>::value) {
    how.write(w, v);
  } else if constexpr (std::is_enum_v<T>) {
    static_assert(IsNames<How>::value, "an enumeration field needs the names of its values");
    w.string(how[static_cast<std::size_t>(v)]);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    w.i64(v);
  } else if constexpr (std::is_unsigned_v<T>) {
    w.u64(v);
  } else {
    w.begin_object();
    fields_detail::write_members(w, v, form);
    w.end_object();
  }
}

// One field of a record being read: its member, its codec or names, and
// the function that reads it.
struct FieldSlot {
  void* member;
  const void* how;
  std::size_t names;  // the number of an enumeration's names
  Status (*read)(const FieldSlot& slot, const Value& v, ReadMode mode);
};

template <class T, class How>
Status read_slot(const FieldSlot& slot, const Value& v, ReadMode mode) {
  return fields_detail::read_value(v, *static_cast<T*>(slot.member), mode,
                                   *static_cast<const How*>(slot.how));
}

// The readers of the values most records hold, compiled once in
// json/fields.cpp rather than beside each record that holds one, so that
// reading any record runs the same few pages of code.
Status read_string_slot(const FieldSlot& slot, const Value& v, ReadMode mode);
Status read_bool_slot(const FieldSlot& slot, const Value& v, ReadMode mode);
Status read_u16_slot(const FieldSlot& slot, const Value& v, ReadMode mode);
Status read_u32_slot(const FieldSlot& slot, const Value& v, ReadMode mode);
Status read_u64_slot(const FieldSlot& slot, const Value& v, ReadMode mode);
Status read_i64_slot(const FieldSlot& slot, const Value& v, ReadMode mode);
Status read_optional_string_slot(const FieldSlot& slot, const Value& v, ReadMode mode);
Status read_strings_slot(const FieldSlot& slot, const Value& v, ReadMode mode);
// An enumeration stored in one byte, named by slot.names names at slot.how.
Status read_enum_slot(const FieldSlot& slot, const Value& v, ReadMode mode);

// The slot of `member`: one of the readers above when there is one for it.
// `how` lives in a description, a constant that outlives every read.
template <class T, class How>
FieldSlot slot_of(T& member, const How& how) {
  constexpr bool kPlain = std::is_same_v<How, ByType>;
  if constexpr (kPlain && std::is_same_v<T, std::string>) {
    return {&member, &how, 0, &read_string_slot};
  } else if constexpr (kPlain && std::is_same_v<T, bool>) {
    return {&member, &how, 0, &read_bool_slot};
  } else if constexpr (kPlain && std::is_same_v<T, std::uint16_t>) {
    return {&member, &how, 0, &read_u16_slot};
  } else if constexpr (kPlain && std::is_same_v<T, std::uint32_t>) {
    return {&member, &how, 0, &read_u32_slot};
  } else if constexpr (kPlain && std::is_same_v<T, std::uint64_t>) {
    return {&member, &how, 0, &read_u64_slot};
  } else if constexpr (kPlain && std::is_same_v<T, std::int64_t>) {
    return {&member, &how, 0, &read_i64_slot};
  } else if constexpr (kPlain && std::is_same_v<T, std::optional<std::string>>) {
    return {&member, &how, 0, &read_optional_string_slot};
  } else if constexpr (kPlain && std::is_same_v<T, std::vector<std::string>>) {
    return {&member, &how, 0, &read_strings_slot};
  } else if constexpr (std::is_enum_v<T> && IsNames<How>::value) {
    static_assert(std::is_same_v<std::underlying_type_t<T>, std::uint8_t>,
                  "an enumeration field is stored in one byte");
    return {&member, how.data(), how.size(), &read_enum_slot};
  } else {
    return {&member, &how, 0, &read_slot<T, How>};
  }
}

// The fields of `record` by their index, found in one walk.
template <class R>
class FieldSlots {
 public:
  explicit FieldSlots(R& record) {
    std::size_t n = 0;
    each_field<R>(record,
                  [&](const auto& f, auto& member) { slots_[n++] = slot_of(member, f.how); });
  }
  FieldSlots(const FieldSlots&) = delete;
  FieldSlots& operator=(const FieldSlots&) = delete;

  Status read(std::size_t index, const Value& v, ReadMode mode) const {
    const FieldSlot& slot = slots_[index];
    return slot.read(slot, v, mode);
  }
  // The reader of read_record and its kin.
  auto reader(ReadMode mode) const {
    return [this, mode](std::size_t index, const Value& v) { return read(index, v, mode); };
  }

 private:
  std::array<FieldSlot, kSpecs<R>.size()> slots_;
};

template <class R>
void write_members(Writer& w, const R& record, WriteForm form) {
  each_field<R>(record, [&](const auto& f, const auto& value) {
    using F = std::remove_cvref_t<decltype(f)>;
    using T = std::remove_cvref_t<decltype(value)>;
    if constexpr (F::added) {
      if (value == T{}) return;
    } else if constexpr (F::omits_default) {
      if (form == WriteForm::Sparse && value == T{}) return;
    }
    w.key(f.key);
    fields_detail::write_value(w, value, form, f.how);
  });
}

template <class Out, class Kinds, std::size_t I>
Result<Out> read_kind(const TaggedContent& content, UnitValue accept) {
  using K = std::variant_alternative_t<I, Kinds>;
  K kind{};
  const FieldSlots<K> slots(kind);
  WF_TRY(content.read_fields(record_spec<K>(), slots.reader({accept})));
  return Out(std::move(kind));
}

template <class Out, class Kinds, std::size_t... I>
constexpr auto kind_readers(std::index_sequence<I...>) {
  return std::array{&read_kind<Out, Kinds, I>...};
}

}  // namespace fields_detail

// The keys and presences of R's fields, with the text that names R.
template <class R>
const RecordSpec& record_spec() {
  using fields_detail::kSpecs;
  constexpr std::size_t kFirstForm = fields_detail::RecordOf<R>::first_form;
  constexpr std::string_view kExpecting = fields_detail::record_of<R>().expecting;
  if constexpr (kFirstForm == kSpecs<R>.size()) {
    static constexpr RecordSpec kSpec{kExpecting, kSpecs<R>};
    return kSpec;
  } else {
    // A too-short array form names the length of the record's first form.
    static const std::string array_text =
        array_expecting(RecordSpec{kExpecting, std::span(kSpecs<R>).first(kFirstForm)});
    static const RecordSpec spec{kExpecting, kSpecs<R>, array_text};
    return spec;
  }
}

// Reads R's fields from an object or an array value into `record`, as
// read_record does; fields that are missing keep the values `record` holds.
// `accept` is what the one-member object form of an enumeration may hold.
template <class R>
Status read_fields(const Value& v, R& record, UnitValue accept = UnitValue::NullOrEmptyObject) {
  return fields_detail::read_value(v, record, {accept}, fields_detail::ByType{});
}

// The object form and the array form, from members or elements already
// separated from their container.
template <class R>
Status read_members(std::span<const Member> members, R& record,
                    UnitValue accept = UnitValue::NullOrEmptyObject) {
  const fields_detail::FieldSlots<R> slots(record);
  return read_record_members(members, record_spec<R>(), slots.reader({accept}));
}
template <class R>
Status read_elements(std::span<const Value> elements, R& record,
                     UnitValue accept = UnitValue::NullOrEmptyObject) {
  const fields_detail::FieldSlots<R> slots(record);
  return read_record_elements(elements, record_spec<R>(), slots.reader({accept}));
}

// read_members and read_elements for members or elements that the caller
// gives up: each text the record keeps is moved out of its value rather
// than copied, so that a long text is held once, not twice. The values
// stay valid, their texts unspecified; the caller lets them go.
template <class R>
Status take_members(std::span<Member> members, R& record,
                    UnitValue accept = UnitValue::NullOrEmptyObject) {
  const fields_detail::FieldSlots<R> slots(record);
  return read_record_members(members, record_spec<R>(), slots.reader({accept, true}));
}
template <class R>
Status take_elements(std::span<Value> elements, R& record,
                     UnitValue accept = UnitValue::NullOrEmptyObject) {
  const fields_detail::FieldSlots<R> slots(record);
  return read_record_elements(elements, record_spec<R>(), slots.reader({accept, true}));
}

// A value of any form described above (a record, a list or a map of them,
// a text, ...) read from `v`; a record starts from its initial values.
template <class T>
Result<T> read_as(const Value& v, UnitValue accept = UnitValue::NullOrEmptyObject) {
  return fields_detail::read_new<T>(v, {accept}, fields_detail::ByType{});
}

// Writes R's fields as members of the object being written.
template <class R>
void write_members(Writer& w, const R& record, WriteForm form = WriteForm::Full) {
  fields_detail::write_members(w, record, form);
}

// Writes a value of any form described above (a record as an object).
template <class T>
void write_as(Writer& w, const T& value, WriteForm form = WriteForm::Full) {
  fields_detail::write_value(w, value, form, fields_detail::ByType{});
}

// An enumeration with data whose kinds are the records of the variant
// Kinds, in tag order: read into an Out made from the kind (see
// json/tagged.h for the forms and the tag's errors), or written as an
// object whose tag member comes first. REQUIRES: spec.names has one name
// per kind.
template <class Out, class Kinds>
Result<Out> read_tagged_as(const Value& v, const TaggedSpec& spec,
                           UnitValue accept = UnitValue::NullOrEmptyObject) {
  static constexpr auto kReaders = fields_detail::kind_readers<Out, Kinds>(
      std::make_index_sequence<std::variant_size_v<Kinds>>{});
  WF_TRY_ASSIGN(TaggedContent content, read_tagged(v, spec));
  return kReaders[content.tag()](content, accept);
}

template <class Kinds>
void write_tagged(Writer& w, std::string_view tag_key, std::string_view tag, const Kinds& kind,
                  WriteForm form = WriteForm::Full) {
  w.begin_object();
  w.field(tag_key, tag);
  std::visit([&](const auto& k) { write_members(w, k, form); }, kind);
  w.end_object();
}

}  // namespace wf::json
