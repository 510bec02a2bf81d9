// Records described once. A record R lists its fields in a specialization
// of json::Fields, and its reader, its writer and its RecordSpec (keys,
// presence, order) all walk that one list, so they cannot disagree:
//
//   template <>
//   struct json::Fields<Reject> {
//     static constexpr std::string_view kExpecting = "struct Reject";
//     template <class R, class F>
//     static void each(R& r, F&& f) {
//       f("tid", r.tid);
//       f("reason", r.reason, Presence::OptionalInObject);
//       f("kind", r.kind, kConnectionKindNames);
//     }
//   };
//
// each() calls f(key, member, options...) once per field, in declaration
// order, which is also the key order of the writer and the element order of
// the array form. The options, in any order:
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
// Names and codecs are passed as named constants (the reader keeps their
// addresses while it reads a record).
//
// A value's JSON form follows its type: std::string, bool, std::uint16_t,
// std::uint32_t and std::uint64_t (read by their range), std::int64_t, an
// enumeration by its name (with the names option), std::optional (null when
// absent), std::vector (an array), a map whose keys are std::string (an
// object; a key given twice keeps its later value), and a record with
// Fields of its own (written as an object, read in either form). An
// enumeration's names and a codec apply to the innermost value: the
// elements of a vector, the values of a map, the value of an optional.
//
// The specialization and the functions that read and write its record stay
// in the record's .cpp file: a record of another file is a field through
// the codec of its public reader and writer. This header is for those .cpp
// files; it pulls in the readers and the writer.
//
// All functions are pure and safe for concurrent use (each record's
// RecordSpec is built once, at its first use).
#pragma once

#include <array>
#include <cassert>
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

template <class R>
struct Fields;

template <class R>
const RecordSpec& record_spec();

// The each() of a record without fields, for example a kind of a tagged
// enumeration that is its tag alone.
struct NoFields {
  template <class R, class F>
  static void each(R&, F&&) {}
};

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
inline constexpr ByType kByType{};

// The codec or the enumeration names among a field's options.
inline const ByType& how() { return kByType; }
template <class O, class... Rest>
const auto& how(const O& option, const Rest&... rest) {
  if constexpr (IsCodec<O>::value || IsNames<O>::value) {
    return option;
  } else {
    return how(rest...);
  }
}

// Records have a few dozen fields at most (read_record_members keeps one
// bit per field).
inline constexpr std::size_t kMaxFields = 64;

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

template <class... O>
inline constexpr bool kOmitsDefault = (std::is_same_v<O, OmitDefault> || ...);
template <class... O>
inline constexpr bool kIsAdded = (std::is_same_v<O, Added> || ...);

template <class R>
class FieldSlots;
template <class R>
void write_members(Writer& w, const R& record, WriteForm form);

template <class T, class How>
Status read_value(const Value& v, T& out, UnitValue accept, const How& how);

template <class T, class How>
Result<T> read_new(const Value& v, UnitValue accept, const How& how) {
  if constexpr (IsCodec<How>::value && !IsOptional<T>::value && !IsVector<T>::value &&
                !StringMap<T>) {
    return how.read(v);
  } else {
    T value{};
    WF_TRY(fields_detail::read_value(v, value, accept, how));
    return value;
  }
}

template <class T, class How>
Status read_value(const Value& v, T& out, UnitValue accept, const How& how) {
  if constexpr (IsOptional<T>::value) {
    using Inner = typename T::value_type;
    return assign(
        read_optional<Inner>(v, [&](const Value& x) { return read_new<Inner>(x, accept, how); }),
        out);
  } else if constexpr (IsVector<T>::value) {
    using Item = typename T::value_type;
    return assign(
        read_list<Item>(v, [&](const Value& x) { return read_new<Item>(x, accept, how); }), out);
  } else if constexpr (StringMap<T>) {
    if (!v.is_object()) return invalid_type(v, "a map");
    T map;
    for (const auto& [key, item] : v.as_object()) {
      WF_TRY_ASSIGN(auto value, (read_new<typename T::mapped_type>(item, accept, how)));
      map.insert_or_assign(key, std::move(value));
    }
    out = std::move(map);
    return {};
  } else if constexpr (IsCodec<How>::value) {
    return assign(how.read(v), out);
  } else if constexpr (std::is_enum_v<T>) {
    static_assert(IsNames<How>::value, "an enumeration field needs the names of its values");
    return assign(read_enum<T>(v, how, accept), out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return assign(read_string(v), out);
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
    return read_record(v, record_spec<T>(), slots.reader(accept));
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
  Status (*read)(const FieldSlot& slot, const Value& v, UnitValue accept);
};

template <class T, class How>
Status read_slot(const FieldSlot& slot, const Value& v, UnitValue accept) {
  return fields_detail::read_value(v, *static_cast<T*>(slot.member), accept,
                                   *static_cast<const How*>(slot.how));
}

// The readers of the values most records hold, compiled once in
// json/fields.cpp rather than beside each record that holds one, so that
// reading any record runs the same few pages of code.
Status read_string_slot(const FieldSlot& slot, const Value& v, UnitValue accept);
Status read_bool_slot(const FieldSlot& slot, const Value& v, UnitValue accept);
Status read_u16_slot(const FieldSlot& slot, const Value& v, UnitValue accept);
Status read_u32_slot(const FieldSlot& slot, const Value& v, UnitValue accept);
Status read_u64_slot(const FieldSlot& slot, const Value& v, UnitValue accept);
Status read_i64_slot(const FieldSlot& slot, const Value& v, UnitValue accept);
Status read_optional_string_slot(const FieldSlot& slot, const Value& v, UnitValue accept);
Status read_strings_slot(const FieldSlot& slot, const Value& v, UnitValue accept);
// An enumeration stored in one byte, named by slot.names names at slot.how.
Status read_enum_slot(const FieldSlot& slot, const Value& v, UnitValue accept);

// The slot of `member`: one of the readers above when there is one for it.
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

// An option that is no codec and no names, or one passed as a named
// constant, whose address outlives the walk.
template <class O>
inline constexpr bool kNamedOrNotKept =
    std::is_lvalue_reference_v<O> ||
    !(IsCodec<std::decay_t<O>>::value || IsNames<std::decay_t<O>>::value);

// The fields of `record` by their index, found in one walk. The codecs and
// names of the fields are kept by address: each() passes them as named
// constants.
template <class R>
class FieldSlots {
 public:
  explicit FieldSlots(R& record) {
    Fields<R>::each(record, [&](std::string_view, auto& field, auto&&... options) {
      static_assert((kNamedOrNotKept<decltype(options)> && ...),
                    "a codec or the names of a field must be a named constant");
      slots_[n_++] = slot_of(field, how(options...));
    });
  }
  FieldSlots(const FieldSlots&) = delete;
  FieldSlots& operator=(const FieldSlots&) = delete;

  Status read(std::size_t index, const Value& v, UnitValue accept) const {
    const FieldSlot& slot = slots_[index];
    return slot.read(slot, v, accept);
  }
  // The reader of read_record and its kin.
  auto reader(UnitValue accept) const {
    return [this, accept](std::size_t index, const Value& v) { return read(index, v, accept); };
  }

 private:
  std::array<FieldSlot, kMaxFields> slots_;
  std::size_t n_ = 0;
};

template <class R>
void write_members(Writer& w, const R& record, WriteForm form) {
  Fields<R>::each(record, [&](std::string_view key, const auto& field, const auto&... options) {
    using T = std::decay_t<decltype(field)>;
    if constexpr (kIsAdded<std::decay_t<decltype(options)>...>) {
      if (field == T{}) return;
    } else if constexpr (kOmitsDefault<std::decay_t<decltype(options)>...>) {
      if (form == WriteForm::Sparse && field == T{}) return;
    }
    w.key(key);
    fields_detail::write_value(w, field, form, how(options...));
  });
}

template <class R>
class SpecOf {
 public:
  SpecOf() {
    R probe{};
    std::size_t first_form = 0;  // the fields before any Added one
    Fields<R>::each(probe, [&](std::string_view key, const auto&, const auto&... options) {
      if (!kIsAdded<std::decay_t<decltype(options)>...>) {
        assert(first_form == fields_.size());
        ++first_form;
      }
      fields_.push_back(FieldSpec{key, presence_of(options...)});
    });
    assert(fields_.size() <= kMaxFields);
    spec_ = RecordSpec{Fields<R>::kExpecting, fields_};
    if (first_form < fields_.size()) {
      array_expecting_ =
          array_expecting(RecordSpec{Fields<R>::kExpecting, std::span(fields_).first(first_form)});
      spec_.array_expecting = array_expecting_;
    }
  }
  SpecOf(const SpecOf&) = delete;
  SpecOf& operator=(const SpecOf&) = delete;

  const RecordSpec& spec() const { return spec_; }

 private:
  std::vector<FieldSpec> fields_;
  std::string array_expecting_;
  RecordSpec spec_;
};

template <class Out, class Kinds, std::size_t I>
Result<Out> read_kind(const TaggedContent& content, UnitValue accept) {
  using K = std::variant_alternative_t<I, Kinds>;
  K kind{};
  const FieldSlots<K> slots(kind);
  WF_TRY(content.read_fields(record_spec<K>(), slots.reader(accept)));
  return Out(std::move(kind));
}

template <class Out, class Kinds, std::size_t... I>
constexpr auto kind_readers(std::index_sequence<I...>) {
  return std::array{&read_kind<Out, Kinds, I>...};
}

}  // namespace fields_detail

// The keys and presences of R's fields, with its kExpecting.
template <class R>
const RecordSpec& record_spec() {
  static const fields_detail::SpecOf<R> s;
  return s.spec();
}

// Reads R's fields from an object or an array value into `record`, as
// read_record does; fields that are missing keep the values `record` holds.
// `accept` is what the one-member object form of an enumeration may hold.
template <class R>
Status read_fields(const Value& v, R& record, UnitValue accept = UnitValue::NullOrEmptyObject) {
  return fields_detail::read_value(v, record, accept, fields_detail::ByType{});
}

// The object form and the array form, from members or elements already
// separated from their container.
template <class R>
Status read_members(std::span<const Member> members, R& record,
                    UnitValue accept = UnitValue::NullOrEmptyObject) {
  const fields_detail::FieldSlots<R> slots(record);
  return read_record_members(members, record_spec<R>(), slots.reader(accept));
}
template <class R>
Status read_elements(std::span<const Value> elements, R& record,
                     UnitValue accept = UnitValue::NullOrEmptyObject) {
  const fields_detail::FieldSlots<R> slots(record);
  return read_record_elements(elements, record_spec<R>(), slots.reader(accept));
}

// A value of any form described above (a record, a list or a map of them,
// a text, ...) read from `v`; a record starts from its initial values.
template <class T>
Result<T> read_as(const Value& v, UnitValue accept = UnitValue::NullOrEmptyObject) {
  return fields_detail::read_new<T>(v, accept, fields_detail::ByType{});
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

// Writes one member with the options of a field.
template <class T, class... O>
void write_field(Writer& w, std::string_view key, const T& value, const O&... options) {
  w.key(key);
  fields_detail::write_value(w, value, WriteForm::Full, fields_detail::how(options...));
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
