// Reading records from parsed JSON values, with the error texts that every
// reader of the system shares:
//
//   missing field `{}`            duplicate field `{}`
//   invalid type: {}, expected {} invalid value: {}, expected {}
//   invalid length {}, expected {}
//   unknown variant `{}`, expected {}
//
// A record is accepted as an object (members matched to fields by exact key,
// unknown keys skipped whatever their value, a repeated field refused) or as
// an array of its fields in declaration order. These errors carry no
// position; a streaming reader adds one where it has it.
//
// All functions are pure and safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "util/function_ref.h"
#include "util/result.h"

namespace wf::json {

// How a value appears in messages: "integer `5`", "floating point `1.5`",
// "string \"x\"", "boolean `true`", "null", "sequence", "map".
std::string describe(const Value& v);
// The text of a string as a message shows it: quoted, with quotes,
// backslashes and control characters escaped.
std::string quote_for_message(std::string_view text);

Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error invalid_type(const Value& got, std::string_view expected);
Error invalid_value(std::string_view got, std::string_view expected);
Error invalid_length(std::size_t n, std::string_view expected);
// "unknown variant `x`, expected `a`", "... expected `a` or `b`", or
// "... expected one of `a`, `b`, `c`".
Error unknown_variant(std::string_view text, std::span<const std::string_view> names);
// The index of `text` in `names` (exact bytes), or unknown_variant.
Result<std::size_t> variant_from_name(std::string_view text,
                                      std::span<const std::string_view> names);

// Scalars. The expectation texts are "a string", "a boolean", "u16", "u32",
// "u64" and "i64". Doubles are refused by every integer type, also whole ones.
Result<std::string> read_string(const Value& v);
Result<bool> read_bool(const Value& v);
Result<std::uint16_t> read_u16(const Value& v);
Result<std::uint32_t> read_u32(const Value& v);
Result<std::uint64_t> read_u64(const Value& v);
Result<std::int64_t> read_i64(const Value& v);
// An integer from 0 to `max`, with `expecting` in its errors (for example
// "usize" for a count).
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expecting);

// For field readers: moves a successful read into `out`, or gives its error.
template <class T, class U>
Status assign(Result<T> r, U& out) {
  if (!r) return std::move(r).error();
  out = std::move(r).value();
  return {};
}

// null gives nothing, any other value is read by `inner`.
template <class T, class F>
Result<std::optional<T>> read_optional(const Value& v, F&& inner) {
  if (v.is_null()) return std::optional<T>();
  auto r = inner(v);
  if (!r) return std::move(r).error();
  return std::optional<T>(std::move(r).value());
}

// A JSON array whose every element reads with `element`; "a sequence" for
// any other value.
template <class T, class F>
Result<std::vector<T>> read_list(const Value& v, F&& element) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (const Value& item : v.as_array()) {
    auto r = element(item);
    if (!r) return std::move(r).error();
    out.push_back(std::move(r).value());
  }
  return out;
}

// A JSON array of strings.
Result<std::vector<std::string>> read_strings(const Value& v);

// An enumeration without data: a string naming a value, or an object of one
// member whose key names it and whose value is null or an empty object.
// Gives the index of the name in `names`.
//   other one-member value: invalid type ..., expected unit
//   zero or several members: invalid value: map, expected map with a single key
//   other JSON types: invalid type ..., expected string or map
Result<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names);

// An enumeration E whose values are numbered like `names`, by its name alone
// (its value from a JSON value: read_enum below).
template <class E>
Result<E> enum_from_name(std::string_view text, std::span<const std::string_view> names) {
  auto i = variant_from_name(text, names);
  if (!i) return std::move(i).error();
  return static_cast<E>(*i);
}

// What the one member of an enumeration's object form may hold. Readers of
// already parsed messages take null or an empty object; the readers of the
// data folder's files take only null.
enum class UnitValue : std::uint8_t { NullOrEmptyObject, NullOnly };
// Same as above; with NullOnly an empty object as the member's value is
// refused as "invalid type: map, expected unit".
Result<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names,
                                      UnitValue accept);

// The value of an enumeration E whose names, in declaration order, are
// `names`, read as read_unit_variant does.
template <class E, std::size_t N>
Result<E> read_enum(const Value& v, const std::array<std::string_view, N>& names,
                    UnitValue accept = UnitValue::NullOrEmptyObject) {
  auto index = read_unit_variant(v, names, accept);
  if (!index) return std::move(index).error();
  return static_cast<E>(*index);
}

// How a field takes part when its key or element is missing.
enum class Presence : std::uint8_t {
  Required,   // missing: "missing field" / "invalid length"
  Defaulted,  // missing: the default (the record's initial value); null refused
  Optional,   // missing or null: nothing
  // Missing from an object: nothing; missing from an array: "invalid length".
  OptionalInObject,
};

struct FieldSpec {
  std::string_view key;
  Presence presence = Presence::Required;
};

struct RecordSpec {
  std::string_view expecting;  // "struct Hello": for a value of the wrong type
  std::span<const FieldSpec> fields;
  // Text for an array that is too short: "struct Hello with 8 elements".
  // Empty: derived from `expecting` and the number of fields.
  std::string_view array_expecting = {};
};

// What an array too short for the record expected: spec.array_expecting,
// or "struct Hello with 8 elements".
std::string array_expecting(const RecordSpec& spec);
// What an array too long for a record of `n` fields expected: "1 element
// in sequence", "N elements in sequence".
std::string elements_in_sequence(std::size_t n);

// Called with the index of the field and its value; reads it into the
// record under construction. Missing fields keep their initial values.
using FieldReader = FunctionRef<Status(std::size_t, const Value&)>;

// Reads an object or array value; any other value is refused as
// "invalid type: {}, expected {spec.expecting}".
Status read_record(const Value& v, const RecordSpec& spec, FieldReader read_field);
// The object form, from members already separated from their container.
Status read_record_members(std::span<const Member> members, const RecordSpec& spec,
                           FieldReader read_field);
// The array form, from elements already separated from their container.
Status read_record_elements(std::span<const Value> elements, const RecordSpec& spec,
                            FieldReader read_field);

// Index of `key` among the fields, or nullopt.
std::optional<std::size_t> field_index(const RecordSpec& spec, std::string_view key);

}  // namespace wf::json
