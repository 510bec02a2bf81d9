/*
 * Turns parsed JSON values into typed scalars, enumeration indexes and record fields, and words
 * the errors for values that do not fit. The scalar readers test a value's type before taking its
 * content, since the accessors throw on another type. read_record picks the object or the array
 * form; both give the caller's FieldReader a field's index and value and stop at the first error.
 * The callback has then already run for earlier fields, so a failed read can leave the caller's
 * record partly filled.
 */
#include "json/record.h"

#include <limits>

#include "json/writer.h"

namespace wf::json {

namespace {

std::string in_backquotes(std::string_view kind, std::string_view text) {
  std::string s(kind);
  s += " `";
  s += text;
  s += '`';
  return s;
}

std::string integer_text(const Value& v) {
  return v.is_u64() ? std::to_string(v.as_u64()) : std::to_string(v.as_i64());
}

}  // namespace

std::string elements_in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

std::string quote_for_message(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "\"";
  // Unsigned, so that bytes from 0x80 up do not turn negative where char is signed: they would
  // then pass the c < 0x20 test and be escaped. As it is, UTF-8 sequences are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      case '\0': s += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          s += "\\u{";
          if (c >= 0x10) s.push_back(kHex[c >> 4]);
          s.push_back(kHex[c & 0xF]);
          s += '}';
        } else {
          s.push_back(static_cast<char>(c));
        }
    }
  }
  s += '"';
  return s;
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return in_backquotes("boolean", v.as_bool() ? "true" : "false");
    case Value::Type::UInt:
    case Value::Type::Int: return in_backquotes("integer", integer_text(v));
    case Value::Type::Double: return in_backquotes("floating point", format_double(v.as_double()));
    case Value::Type::String: return "string " + quote_for_message(v.as_string());
    case Value::Type::Sequence: return "sequence";
    case Value::Type::Map: return "map";
  }
  return "value";
}

Error missing_field(std::string_view key) {
  return Error("missing field `" + std::string(key) + "`", ErrorKind::InvalidData);
}

Error duplicate_field(std::string_view key) {
  return Error("duplicate field `" + std::string(key) + "`", ErrorKind::InvalidData);
}

Error invalid_type(const Value& got, std::string_view expected) {
  return Error("invalid type: " + describe(got) + ", expected " + std::string(expected),
               ErrorKind::InvalidData);
}

Error invalid_value(std::string_view got, std::string_view expected) {
  return Error("invalid value: " + std::string(got) + ", expected " + std::string(expected),
               ErrorKind::InvalidData);
}

Error invalid_length(std::size_t n, std::string_view expected) {
  return Error("invalid length " + std::to_string(n) + ", expected " + std::string(expected),
               ErrorKind::InvalidData);
}

Error unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  std::string m = "unknown variant `" + std::string(text) + "`, ";
  if (names.empty()) {
    m += "there are no variants";
  } else if (names.size() == 1) {
    m += "expected `" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    m += "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    m += "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) m += ", ";
      m += '`';
      m += names[i];
      m += '`';
    }
  }
  return Error(std::move(m), ErrorKind::InvalidData);
}

Result<std::string> read_string(const Value& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.as_string();
}

Result<bool> read_bool(const Value& v) {
  if (!v.is_bool()) return invalid_type(v, "a boolean");
  return v.as_bool();
}

// With max 0xFFFF, 70000 and -1 are an invalid value, while 1.5 or a string is an invalid type. An
// Int needs no comparison with max: from_i64 stores non-negative numbers as UInt, so an Int is
// below the range.
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
  if (v.is_u64()) {
    if (v.as_u64() > max) return invalid_value(describe(v), name);
    return v.as_u64();
  }
  if (v.is_i64()) return invalid_value(describe(v), name);
  return invalid_type(v, name);
}

Result<std::uint16_t> read_u16(const Value& v) {
  WF_TRY_ASSIGN(std::uint64_t n, read_unsigned(v, 0xFFFF, "u16"));
  return static_cast<std::uint16_t>(n);
}

Result<std::uint32_t> read_u32(const Value& v) {
  WF_TRY_ASSIGN(std::uint64_t n, read_unsigned(v, 0xFFFFFFFFu, "u32"));
  return static_cast<std::uint32_t>(n);
}

Result<std::uint64_t> read_u64(const Value& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::int64_t> read_i64(const Value& v) {
  if (v.is_i64()) return v.as_i64();
  if (v.is_u64()) {
    // Compared as unsigned, before the cast: 9223372036854775807 passes, 9223372036854775808 is
    // refused instead of turning negative.
    if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return invalid_value(describe(v), "i64");
    }
    return static_cast<std::int64_t>(v.as_u64());
  }
  return invalid_type(v, "i64");
}

Result<std::vector<std::string>> read_strings(const Value& v) {
  return read_list<std::string>(v, read_string);
}

Result<std::size_t> variant_from_name(std::string_view text,
                                      std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  return unknown_variant(text, names);
}

Result<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names) {
  if (v.is_string()) return variant_from_name(v.as_string(), names);
  if (v.is_object()) {
    const Object& members = v.as_object();
    if (members.size() != 1) return invalid_value("map", "map with a single key");
    // The key is resolved before the value is looked at, so an unknown name with a bad value is
    // reported as the unknown variant.
    WF_TRY_ASSIGN(std::size_t index, variant_from_name(members[0].first, names));
    const Value& unit = members[0].second;
    if (!unit.is_null() && !(unit.is_object() && unit.as_object().empty())) {
      return invalid_type(unit, "unit");
    }
    return index;
  }
  return invalid_type(v, "string or map");
}

Result<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names,
                                      UnitValue accept) {
  WF_TRY_ASSIGN(std::size_t index, read_unit_variant(v, names));
  // The first read has proved that an object here has exactly one member, so [0] exists. The only
  // non-null value it lets through is an empty object, which is refused here. The string form has
  // no member to check, hence the is_object() test.
  if (accept == UnitValue::NullOnly && v.is_object() && !v.as_object()[0].second.is_null()) {
    return invalid_type(v.as_object()[0].second, "unit");
  }
  return index;
}

std::optional<std::size_t> field_index(const RecordSpec& spec, std::string_view key) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].key == key) return i;
  }
  return std::nullopt;
}

Status read_record_members(std::span<const Member> members, const RecordSpec& spec,
                           FieldReader read_field) {
  // Records have a few dozen fields at most.
  std::uint64_t seen = 0;
  for (const auto& [key, value] : members) {
    auto index = field_index(spec, key);
    // Unknown keys are not recorded in `seen`, so they may even repeat.
    if (!index) continue;
    // Field i owns bit i of `seen`: a member matching field 2 sets the value 4, and a second one
    // finds it set. A shift by 64 or more is undefined, so a spec used here must have at most 64
    // fields.
    const std::uint64_t bit = std::uint64_t{1} << *index;
    // Tested before the read, so read_field gets a field at most once and the repeated value is
    // not looked at.
    if (seen & bit) return duplicate_field(spec.fields[*index].key);
    seen |= bit;
    WF_TRY(read_field(*index, value));
  }
  // Reached only when the members present have read well, so a bad value is reported ahead of a
  // missing field. Of several missing ones, the first in spec order is named. OptionalInObject
  // passes here, unlike in the array form.
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (!(seen & (std::uint64_t{1} << i)) && spec.fields[i].presence == Presence::Required) {
      return missing_field(spec.fields[i].key);
    }
  }
  return {};
}

std::string array_expecting(const RecordSpec& spec) {
  if (!spec.array_expecting.empty()) return std::string(spec.array_expecting);
  const std::size_t n = spec.fields.size();
  std::string expecting(spec.expecting);
  expecting += " with ";
  expecting += std::to_string(n);
  expecting += n == 1 ? " element" : " elements";
  return expecting;
}

Status read_record_elements(std::span<const Value> elements, const RecordSpec& spec,
                            FieldReader read_field) {
  const std::size_t n = spec.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    // A null element is handed to read_field like any other; presence is consulted only past the
    // array's end.
    if (i < elements.size()) {
      WF_TRY(read_field(i, elements[i]));
      continue;
    }
    const Presence p = spec.fields[i].presence;
    // With fields Required, Defaulted, Required and one element, index 1 is passed over and index
    // 2 fails as invalid length 2.
    if (p == Presence::Required || p == Presence::OptionalInObject) {
      // The length named is the position of the field that is due, which
      // is past the array's end when defaulted fields came between.
      return invalid_length(i, array_expecting(spec));
    }
  }
  // Checked last, so a bad value among the first n elements is reported rather than the surplus.
  if (elements.size() > n) return invalid_length(elements.size(), elements_in_sequence(n));
  return {};
}

Status read_record(const Value& v, const RecordSpec& spec, FieldReader read_field) {
  if (v.is_object()) return read_record_members(v.as_object(), spec, read_field);
  if (v.is_array()) return read_record_elements(v.as_array(), spec, read_field);
  return invalid_type(v, spec.expecting);
}

}  // namespace wf::json
